// upctl check on boards with and without keys: the signature's state comes
// first (enforced or not, signed or not, by which key, valid or not, in
// text and JSON), a refused signature is the verdict that update -u then
// logs, and the check changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ctl_board.h"

namespace ctl_test {
namespace {

// The rows below fill these fields by position, so their order matters. The epoch and floor come
// last because rows that leave them out take the empty defaults.
struct Row {
  const char* name;
  bool key_installed;  // the board holds a.pub
  const char* signer;  // "a", "b" or "" (unsigned)
  // Runs after packing, so the signature was made over the undamaged bytes; nullptr leaves the
  // image as packed.
  std::function<void(const Release&)> damage;
  int code;
  // A JSON null means the check has no answer: valid is null when no key is installed or the image
  // is unsigned, and key_file is null unless an installed key matches the signer.
  Json enforced, signed_, valid, key_file;
  // PATH and ID are placeholders, replaced by the image's path and key ID before the comparison.
  const char* state;       // the text after "signature    "
  const char* epoch = "";  // the image's security epoch ("": mkupfw's default)
  const char* floor = "";  // the board's upfw_floor ("": none stored)
};

// Counts from 0. For text ending in a newline, an index past the last line gives an empty string.
std::string nth_line(const std::string& text, int n) {
  std::istringstream lines(text);
  std::string line;
  for (int i = 0; i <= n && std::getline(lines, line); ++i) {
  }
  return line;
}

// Each row gets a fresh board. The update runs last because it writes to the board, while the
// check must be compared against an untouched one.
TEST(CtlCheckSignature, ReportsTheSignatureFirstAndPredictsItsRefusal) {
  testsupport::TempDir keys;
  for (const char* k : {"a", "b"}) {
    ASSERT_EQ(testsupport::run({tool("mkupfw"), "--keygen", keys / k}).status, 0);
  }
  const Json null;
  const std::vector<Row> rows = {
      {"no key, unsigned", false, "", nullptr, 0, Json(false), Json(false), null, null,
       "not enforced (no key installed): unsigned"},
      {"no key, signed", false, "a", nullptr, 0, Json(false), Json(true), null, null,
       "not enforced (no key installed): signed by key ID, not checked, epoch 0"},
      {"key, signed by it", true, "a", nullptr, 0, Json(true), Json(true), Json(true),
       Json("/etc/update/keys/a.pub"),
       "enforced (1 key): signed by key ID (/etc/update/keys/a.pub), valid, epoch 0 (floor 0)"},
      {"key, unsigned", true, "", nullptr, -48, Json(true), Json(false), null, null,
       "enforced (1 key): unsigned; REFUSED (-48): Unsigned image: PATH ends in no signature "
       "trailer"},
      {"key, signed by another", true, "b", nullptr, -49, Json(true), Json(true), Json(false), null,
       "enforced (1 key): signed by key ID, NOT valid, epoch 0 (floor 0); REFUSED (-49): Unknown "
       "signing key: PATH "
       "is signed by key ID, which is not installed"},
      {"key, a payload changed after signing", true, "a",
       [](const Release& rel) {
         std::string raw = read_file(rel.host_image);
         // One flipped bit in the kernel payload leaves the signer's key ID intact, so the
         // installed key is still found and the refusal is -50, not the -49 of an unknown key.
         raw[rel.header.entries[kEntryKer].offset + 1000] ^= 0x01;
         testsupport::write_file(rel.host_image, raw);
       },
       -50, Json(true), Json(true), Json(false), Json("/etc/update/keys/a.pub"),
       "enforced (1 key): signed by key ID (/etc/update/keys/a.pub), NOT valid, epoch 0 (floor 0); "
       "REFUSED (-50): "
       "Bad signature: PATH does not verify with /etc/update/keys/a.pub"},
      {"key, an epoch at the floor", true, "a", nullptr, 0, Json(true), Json(true), Json(true),
       Json("/etc/update/keys/a.pub"),
       "enforced (1 key): signed by key ID (/etc/update/keys/a.pub), valid, epoch 7 (floor 7)", "7",
       "7"},
      {"key, an epoch below the floor", true, "a", nullptr, -55, Json(true), Json(true), Json(true),
       Json("/etc/update/keys/a.pub"),
       "enforced (1 key): signed by key ID (/etc/update/keys/a.pub), valid, epoch 6 (floor 7); "
       "REFUSED (-55): Security epoch 6 of the image is below the floor 7",
       "6", "7"},
      {"no key, an epoch below a stored floor", false, "a", nullptr, 0, Json(false), Json(true),
       null, null, "not enforced (no key installed): signed by key ID, not checked, epoch 6", "6",
       "7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options;
    // Only a.pub is ever installed, which makes an image signed with "b" one of an unknown key.
    if (row.key_installed) options = {"--key", keys / "a.pub"};
    Board board(options);
    ImageSpec spec;
    spec.version = version_text(45, 9, 1, 3);
    if (row.signer[0] != '\0') spec.sign_key = keys / (std::string(row.signer) + ".key");
    spec.epoch = row.epoch;
    Release rel = pack(board, spec);
    // The floor is stored before the snapshot, so it does not count as a change made by the check.
    if (row.floor[0] != '\0') {
      ASSERT_EQ(board.boardsim({"env", "set", board.dir(), std::string("upfw_floor=") + row.floor})
                    .status,
                0);
    }
    if (row.damage) row.damage(rel);

    // Both checks run between the two snapshots, so one comparison covers the JSON and the text
    // form.
    const Snapshot before = snapshot(board);
    ProcessResult json_run = upctl(board, {"check", "--json", rel.image});
    ProcessResult text_run = upctl(board, {"check", rel.image});
    EXPECT_EQ(differences(before, snapshot(board)), "");
    EXPECT_EQ(json_run.status, row.code == 0 ? 0 : 1) << json_run.err;
    Json doc = parse_document(json_run, "check");
    expect_check_schema(doc);
    // A fatal failure inside a helper ends only that helper; returning here keeps the lines below
    // from reading a malformed document.
    if (testing::Test::HasFatalFailure()) return;
    const Json& s = doc["signature"];
    EXPECT_EQ(s["enforced"], row.enforced);
    EXPECT_EQ(s["keys"], Json(row.key_installed ? 1 : 0));
    EXPECT_EQ(s["signed"], row.signed_);
    EXPECT_EQ(s["valid"], row.valid);
    EXPECT_EQ(s["key_file"], row.key_file);
    EXPECT_EQ(s["code"], Json(row.code));
    // An empty epoch or floor in a row stands for 0.
    auto number = [](const char* text) { return Json(std::stoul(text[0] != '\0' ? text : "0")); };
    // The epoch is expected for any signed image, even one whose signature is invalid or not
    // checked.
    EXPECT_EQ(s["epoch"], row.signer[0] != '\0' ? number(row.epoch) : null);
    // The floor is reported only where a key enforces it: the last row stores 7 without a key and
    // expects null.
    EXPECT_EQ(s["floor"], row.key_installed ? number(row.floor) : null);
    std::string id = s["key_id"].is_string() ? s["key_id"].get<std::string>() : "";
    EXPECT_EQ(s["key_id"].is_string(), row.signer[0] != '\0');
    EXPECT_EQ(id.size(), row.signer[0] != '\0' ? 16u : 0u);

    // The signature's line comes first, right after the check's heading.
    std::string expected = std::string("signature    ") + row.state;
    // Each pass replaces one occurrence. ID is listed twice because the unknown-key row names it
    // twice; a word the row lacks is skipped.
    for (const auto& [word, value] :
         {std::pair<std::string, std::string>{"PATH", rel.image}, {"ID", id}, {"ID", id}}) {
      size_t at = expected.find(word);
      if (at != std::string::npos) expected.replace(at, word.size(), value);
    }
    EXPECT_EQ(nth_line(text_run.out, 2), expected) << text_run.out;
    // The gate's line must appear when the signature step passes and be missing when it refuses.
    EXPECT_EQ(text_run.out.find("gate  ") == std::string::npos, row.code != 0) << text_run.out;
    // An epoch below the floor fails its own step, although its signature is valid; the other
    // refusals here fail the signature step.
    EXPECT_EQ(doc["failed_step"], Json(row.code == 0     ? "none"
                                       : row.code == -55 ? "floor"
                                                         : "signature"));
    EXPECT_EQ(doc["verdict"]["code"], Json(row.code));

    // update -u does what the check said.
    ProcessResult r = update(board, {"-u", rel.image});
    // An exit status keeps only the low eight bits, so -48 arrives as 208 and -55 as 201.
    EXPECT_EQ(r.status, row.code & 0xFF) << r.err;
    Log log = read_log(board);
    ASSERT_TRUE(log.present);
    EXPECT_EQ(log.code, doc["verdict"]["code"]);
    EXPECT_EQ(log.message, doc["verdict"]["message"]);
    // Only a refusal's message is the signature's own; after a successful run the log is compared
    // with the verdict alone.
    if (row.code != 0) {
      EXPECT_EQ(log.message, s["message"]);
    }
  }
}

}  // namespace
}  // namespace ctl_test
