// Golden drops: `hushpost download` against drops sealed by scripts/make-drop-vectors, a second
// implementation of the drop format that shares no code with hushpost. Nothing here seals; a
// change to a label, the envelope layout or the key derivation on both sides of the library
// still fails these.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hushpost/base64.hpp"
#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

std::string decoded(const nlohmann::json& text) {
  const auto bytes = crypto::base64_decode(text.get<std::string>());
  if (!bytes) throw std::runtime_error("a drop vector holds invalid Base64: " + text.dump());
  return std::string(crypto::as_text(*bytes));
}

using Files = std::map<std::string, std::string>;  // name -> content

struct DropVector {
  std::string name;
  std::string drop_key;  // the key every chunk is bound to
  std::string password;  // typed at download
  DropInit init;
  std::vector<std::string> chunks;
  int exit_status = 0;
  std::string error;  // the report's message when the download fails
  Files files;        // what the working directory holds afterwards
};

// Every vector file in tests/e2e/vectors/drops, in name order: a file dropped in is tested
// without a change here. A folder without one is an error, not a test that checks nothing.
std::vector<fs::path> vector_files() {
  const fs::path folder = HUSHPOST_DROP_VECTORS;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  if (files.empty()) throw std::runtime_error("no drop vectors (*.json) in " + folder.string());
  std::sort(files.begin(), files.end());
  return files;
}

DropVector load_vector(const fs::path& path) {
  const std::string name = path.stem().string();
  const std::string text = read_file(path);
  if (text.empty()) throw std::runtime_error("cannot read " + path.string());
  const auto j = nlohmann::json::parse(text);

  DropVector v;
  v.name = name;
  v.drop_key = j.at("drop_key").get<std::string>();
  v.password = j.at("password").get<std::string>();
  v.init.encrypted_metadata_b64 = j.at("encrypted_metadata_b64").get<std::string>();
  v.init.encrypted_check_b64 = j.at("encrypted_check_b64").get<std::string>();
  v.init.plaintext_check_b64 = j.at("plaintext_check_b64").get<std::string>();
  v.init.salt_b64 = j.at("salt_b64").get<std::string>();
  v.init.argon2_params_str = j.at("argon2_params_str").get<std::string>();
  v.init.chunk_size = j.at("chunk_size").get<std::int64_t>();
  for (const auto& chunk : j.at("chunks_b64")) v.chunks.push_back(decoded(chunk));
  v.init.chunk_count = static_cast<std::int64_t>(v.chunks.size());

  const auto& expect = j.at("expect");
  v.exit_status = expect.at("exit_status").get<int>();
  if (!expect.at("error").is_null()) v.error = expect.at("error").get<std::string>();
  for (const auto& [file, content] : expect.at("files").items()) v.files[file] = decoded(content);
  return v;
}

// What dir holds: each entry by name, with its content.
Files files_in(const fs::path& dir) {
  Files out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = read_file(entry.path());
  }
  return out;
}

// Moves a stored drop to another key while the service is stopped: its directory and the
// record's drop_key (the data directory layout in hushpost-devserver/README.md). On restart
// the service loads it like any drop that was uploaded under that key.
void move_stored_drop(const fs::path& data_dir, const std::string& from, const std::string& to) {
  const fs::path drops = data_dir / "drops";
  fs::rename(drops / from, drops / to);
  const fs::path record_path = drops / to / "drop.json";
  auto record = nlohmann::json::parse(read_file(record_path));
  record.at("drop_key") = to;
  std::ofstream(record_path, std::ios::binary | std::ios::trunc) << record.dump();
}

// The working directory holds exactly these files, with these contents.
void expect_files(const fs::path& dir, const Files& expected) {
  const Files found = files_in(dir);
  std::vector<std::string> found_names;
  std::vector<std::string> expected_names;
  for (const auto& entry : found) found_names.push_back(entry.first);
  for (const auto& entry : expected) expected_names.push_back(entry.first);
  ASSERT_EQ(found_names, expected_names);
  for (const auto& [name, content] : expected) {
    EXPECT_TRUE(found.at(name) == content)
        << name << ": " << found.at(name).size() << " bytes, expected " << content.size();
  }
}

class DropVectors : public HushpostTest {
 protected:
  // Every vector, uploaded through the service's own upload routes (which check it as they
  // would a client's) and then moved to the drop key its chunks were sealed for.
  std::vector<DropVector> put_vectors() {
    std::vector<DropVector> vectors;
    std::map<std::string, std::string> issued;  // key the service issued -> vector's key
    for (const fs::path& file : vector_files()) {
      DropVector v = load_vector(file);
      const std::string key = server.put_drop(v.init, [&](const std::string&) { return v.chunks; });
      issued.emplace(key, v.drop_key);
      vectors.push_back(std::move(v));
    }
    server.stop();
    for (const auto& [from, to] : issued) move_stored_drop(server.data_dir(), from, to);
    server.restart();
    return vectors;
  }
};

TEST_F(DropVectors, DownloadOpensWhatAnIndependentSealerMade) {
  const std::vector<DropVector> vectors = put_vectors();

  std::set<std::string> stored;
  for (const StoredDrop& drop : server.drops()) {
    if (drop.finalized) stored.insert(drop.drop_key);
  }
  std::set<std::string> wanted;
  for (const DropVector& v : vectors) wanted.insert(v.drop_key);
  ASSERT_EQ(stored, wanted) << server.server_log();

  for (const DropVector& v : vectors) {
    SCOPED_TRACE(v.name);
    const fs::path dir = work.path() / v.name;
    fs::create_directory(dir);
    const RunResult r = hushpost({"download", v.drop_key, "-p", v.password}, dir);

    EXPECT_EQ(r.exit_status, v.exit_status);
    EXPECT_EQ(r.stdout_text, "");
    if (v.exit_status == 0) {
      ASSERT_EQ(v.files.size(), 1U);
      const auto& [name, content] = *v.files.begin();
      EXPECT_EQ(r.stderr_text, "saved " + std::to_string(content.size()) + " bytes to " + name +
                                   "\nthis drop has been consumed\n");
    } else if (v.files.empty()) {
      EXPECT_EQ(r.stderr_text, "Error: " + v.error + "\n");
    } else {  // the session had opened: the partial file is kept for resuming
      ASSERT_EQ(v.files.size(), 1U);
      EXPECT_EQ(r.stderr_text,
                "Error: " + v.error + "\n\nCaused by:\n    partial download kept in " +
                    v.files.begin()->first + "; run the same command again to resume\n");
    }
    expect_files(dir, v.files);
  }
}

}  // namespace
}  // namespace hushpost::e2e
