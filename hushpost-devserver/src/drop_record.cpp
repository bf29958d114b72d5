// The stored JSON form of a drop record.
#include "drop_record.hpp"

namespace hushpost::devserver {

namespace {
constexpr std::int64_t RECORD_FORMAT = 1;
}

Json record_json(const DropRecord& r) {
  return {
      {"format", RECORD_FORMAT},
      {"drop_key", r.drop_key},
      {"encrypted_metadata_b64", r.encrypted_metadata_b64},
      {"encrypted_check_b64", r.encrypted_check_b64},
      {"plaintext_check_b64", r.plaintext_check_b64},
      {"salt_b64", r.salt_b64},
      {"argon2_params_str", r.argon2_params_str},
      {"chunk_size", r.chunk_size},
      {"chunk_count", r.chunk_count},
      {"expires_at_unix", r.expires_at_unix},
      {"multi_use", r.multi_use},
      {"created_at_unix", r.created_at_unix},
      {"finalized", r.finalized},
      {"download_count", r.download_count},
  };
}

std::string record_to_json(const DropRecord& record) { return record_json(record).dump(); }

Parsed<DropRecord> record_from_json(std::string_view text) {
  auto object = parse_json_object(text);
  if (!object) {
    return tl::unexpected(object.error());
  }
  auto format = member_int64(*object, "format");
  if (!format || *format != RECORD_FORMAT) {
    return tl::unexpected(std::string("unknown record format"));
  }
  DropRecord r;
  MemberReader m(*object);
  m.text("drop_key", r.drop_key);
  m.text("encrypted_metadata_b64", r.encrypted_metadata_b64);
  m.text("encrypted_check_b64", r.encrypted_check_b64);
  m.text("plaintext_check_b64", r.plaintext_check_b64);
  m.text("salt_b64", r.salt_b64);
  m.text("argon2_params_str", r.argon2_params_str);
  m.int64("chunk_size", r.chunk_size);
  m.int64("chunk_count", r.chunk_count);
  m.int64("expires_at_unix", r.expires_at_unix);
  m.boolean("multi_use", r.multi_use);
  m.int64("created_at_unix", r.created_at_unix);
  m.boolean("finalized", r.finalized);
  m.int64("download_count", r.download_count);
  return m.finish(std::move(r));
}

}  // namespace hushpost::devserver
