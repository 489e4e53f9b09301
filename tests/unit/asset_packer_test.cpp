// Runs the asset packer on small front-ends of its own and reads what it wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/unit/asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using asset_fixture::sha256_source;

// Reads the whole file byte for byte. A file that cannot be opened reads as an empty string, with
// no error raised.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent directories first, so nested keys such as js/script.js can be written into a
// fresh tree. The temporary stream is flushed and closed at the end of the statement.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test works in its own temporary directory: web is the input front-end, and table.cpp, plain
// and errors are what the packer writes.
class AssetPacker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the random seed and the test name keeps separate runs and separate tests out of each
    // other's directories. remove_all clears whatever an interrupted earlier run left behind.
    root =
        fs::temp_directory_path() /
        ("asset_packer_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "web");
  }
  void TearDown() override { fs::remove_all(root); }

  // The seven files of a front-end, each a line of its own; a test rewrites those it needs.
  void write_front_end() {
    // key + 1 skips the leading slash. Appending an absolute path with / would replace root /
    // "web" entirely. Each file's content is its own key, for example "/index.html\n".
    for (const char* key : kStoredOrder) write(root / "web" / (key + 1), std::string(key) + "\n");
  }

  // Runs the packer; its error output goes to `errors`.
  int pack() {
    // Each path is wrapped in single quotes for the shell. The packer then gets the web directory,
    // the table source to write, the hosted address, the API base, the local scheme and the output
    // directory for plain copies. Its error output is redirected into the errors file.
    const std::string command = std::string("'") + ASSET_PACKER + "' '" + (root / "web").string() +
                                "' '" + (root / "table.cpp").string() +
                                "' http://127.0.0.1:8080/ http://127.0.0.1:8080/api kvtest '" +
                                (root / "plain").string() + "' 2>'" + (root / "errors").string() +
                                "'";
    // std::system returns an encoded exit status, so the tests compare it only with zero.
    const int status = std::system(command.c_str());
    errors = read(root / "errors");
    return status;
  }

  // The order in which the packer must list the files in its table, as keys with a leading slash.
  static constexpr const char* kStoredOrder[] = {
      "/index.html", "/admin-companies.html", "/js/script.js",        "/css/style.css",
      "/terms.html", "/img/logo.png",         "/privacy-policy.html",
  };
  fs::path root;
  std::string errors;
};

TEST_F(AssetPacker, WritesThisBuildsAddressesAndSchemeIntoTheTextFiles) {
  write_front_end();
  // Only an assignment to exactly LOCAL_SCHEME, with either quote style, whose value is exactly
  // the old scheme is rewritten. Longer names, a value with an extra character and other quoted
  // uses of the word stay. The two addresses are replaced wherever they appear in the text files.
  write(root / "web/index.html",
        "<title>korvante</title>\n"
        "<script>const LOCAL_SCHEME = 'korvante';\n"
        "const HOSTED_APP_URL = 'https://portal.korvante-sales-inventory.example/';\n"
        "const MY_LOCAL_SCHEME = 'korvante'; var LOCAL_SCHEME2 = 'korvante';\n"
        "const LOCAL_SCHEME=\"korvante\"; const LOCAL_SCHEME = 'korvantex';</script>\n");
  write(root / "web/js/script.js",
        "const API_BASE = 'https://api.korvante-sales-inventory.example/api';\n"
        "localStorage.getItem('korvante');\n");
  // Starts with the PNG signature, so the packer treats it as an image and copies it unchanged
  // even though it contains the same strings.
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) +
      "https://portal.korvante-sales-inventory.example/ LOCAL_SCHEME = 'korvante'";
  write(root / "web/img/logo.png", png);
  ASSERT_EQ(pack(), 0);

  EXPECT_EQ(read(root / "plain/index.html"),
            "<title>korvante</title>\n"
            "<script>const LOCAL_SCHEME = 'kvtest';\n"
            "const HOSTED_APP_URL = 'http://127.0.0.1:8080/';\n"
            "const MY_LOCAL_SCHEME = 'korvante'; var LOCAL_SCHEME2 = 'korvante';\n"
            "const LOCAL_SCHEME=\"kvtest\"; const LOCAL_SCHEME = 'korvantex';</script>\n");
  EXPECT_EQ(read(root / "plain/js/script.js"),
            "const API_BASE = 'http://127.0.0.1:8080/api';\n"
            "localStorage.getItem('korvante');\n");
  EXPECT_EQ(read(root / "plain/img/logo.png"), png);  // images are served as they are
}

TEST_F(AssetPacker, TableKeepsStoredOrderAndHashesTheServedScript) {
  write_front_end();
  write(root / "web/js/script.js", "fetch('https://api.korvante-sales-inventory.example/api/x');");
  write(root / "web/notes.txt", "not part of the front-end");
  ASSERT_EQ(pack(), 0) << errors;

  const std::string table = read(root / "table.cpp");
  std::size_t previous = 0;
  for (const char* key : kStoredOrder) {
    // Finds each entry's initialiser in the generated source. The positions must strictly
    // increase, which proves the stored order.
    const std::size_t at = table.find("{\"" + std::string(key) + "\", kBody");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, previous) << key;
    previous = at;
  }
  // A stray file in the web directory is not packed, because only the named files are read.
  EXPECT_EQ(table.find("notes.txt"), std::string::npos);

  const std::string served = read(root / "plain/js/script.js");
  EXPECT_EQ(served, "fetch('http://127.0.0.1:8080/api/x');");
  // The hash is of the script after its addresses were rewritten, since that is the text the page
  // actually runs.
  const std::string hash = sha256_source(served);
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_NE(table.find("{shell::ContentHashKind::Script, \"" + hash + "\"}"), std::string::npos);
}

// A file of the front-end that is missing fails the build, named, before anything is written.
TEST_F(AssetPacker, AMissingFileFailsNamingIt) {
  // Each pass rebuilds both the input and the output tree, so an earlier pass cannot hide a
  // failure. Exactly one file is removed each time.
  for (const char* missing : kStoredOrder) {
    SCOPED_TRACE(missing);
    fs::remove_all(root / "web");
    fs::remove_all(root / "plain");
    write_front_end();
    fs::remove(root / "web" / (missing + 1));
    EXPECT_NE(pack(), 0);
    // The key keeps its leading slash, so it joins onto the web path as a path separator.
    EXPECT_EQ(errors, "asset_packer: missing web file " + (root / "web").string() + missing + "\n");
    // Neither output exists after the failure, so the packer checks every input before it writes
    // anything.
    EXPECT_FALSE(fs::exists(root / "table.cpp"));
    EXPECT_FALSE(fs::exists(root / "plain"));
  }
}

}  // namespace
