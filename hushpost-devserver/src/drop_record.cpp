// The stored JSON form of a drop record.
#include "drop_record.hpp"

namespace hushpost::devserver {

namespace {
// Turns a drop record into JSON text and back: the init request's members go through the shared
// read and write helpers, while the service's own four members are named here in both directions,
// so a change on one side needs its match on the other.
constexpr std::int64_t RECORD_FORMAT = 1;
}

Json record_json(const DropRecord& r) {
  Json j = {{"format", RECORD_FORMAT}, {"drop_key", r.drop_key}};
  write_upload_init_members(r, j);
  j["created_at_unix"] = r.created_at_unix;
  j["finalized"] = r.finalized;
  j["download_count"] = r.download_count;
  return j;
}

std::string record_to_json(const DropRecord& record) { return record_json(record).dump(); }

Parsed<DropRecord> record_from_json(std::string_view text) {
  auto object = parse_json_object(text);
  if (!object) {
    return tl::unexpected(object.error());
  }
  auto format = member_int64(*object, "format");
  // Checked before any other member is read, so text in another format is refused on that ground
  // alone.
  if (!format || *format != RECORD_FORMAT) {
    return tl::unexpected(std::string("unknown record format"));
  }
  DropRecord r;
  MemberReader m(*object);
  m.text("drop_key", r.drop_key);
  read_upload_init_members(m, r);
  m.int64("created_at_unix", r.created_at_unix);
  m.boolean("finalized", r.finalized);
  m.int64("download_count", r.download_count);
  return m.finish(std::move(r));
}

}  // namespace hushpost::devserver
