/*
 * Runs shell::run_app on a HeadlessBackend with three window definitions, one of them marked not
 * to be created. The tests check what the backend received: window specs, scheme and app name,
 * exit codes, start failures, local-scheme answers and bridge-call decisions. Work that needs the
 * running loop is queued with backend.post before run_app, and the results are read after it
 * returns. RecordingAssets and the set-up hook write to the same log, so its order shows the order
 * of their calls. The invoke keys of new builders are checked too.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/app.h"
#include "shell/headless_backend.h"
#include "shell/label_pattern.h"
#include "shell/url.h"

namespace {

constexpr std::string_view kScheme = "korvante-test";

// Records the order in which the shell calls it.
class RecordingAssets final : public shell::AssetSource {
 public:
  // Holds a reference to the fixture's log, which the set-up hook also writes to, so the fixture
  // must outlive this object.
  explicit RecordingAssets(std::vector<std::string>& log) : log_(log) {}
  void prepare(shell::App& app) override {
    log_.push_back("prepare with " + std::to_string(app.window_labels().size()) + " windows");
  }
  // Only two keys exist, and the body is the key's own bytes, so a test can see which asset
  // answered: "/terms?x=1" comes back as "/terms.html".
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const override {
    if (key != "/index.html" && key != "/terms.html") return std::nullopt;
    return std::vector<std::uint8_t>(key.begin(), key.end());
  }
  std::vector<shell::StoredAsset> entries() const override { return {}; }
  std::vector<shell::ContentHash> content_hashes(std::string_view) const override { return {}; }

 private:
  std::vector<std::string>& log_;
};

shell::Url url(std::string_view text) {
  return shell::parse_url(text).value();
}

// Grants "plugin:window|title" only to windows matching "main" and only to local callers; every
// other command has no entry.
shell::PermissionAuthority authority_granting_title_to_main() {
  shell::CommandAccessRecord record;
  shell::AllowedCommandEntry entry;
  entry.windows.push_back(shell::compile_label_pattern("main").value());
  entry.origin = shell::LocalCallers{};
  record.allowed_commands["plugin:window|title"].push_back(std::move(entry));
  return shell::PermissionAuthority(shell::ManifestMap{}, std::move(record));
}

// Holds 2 × 2 RGBA pixels, and the 12 bytes not listed are zero. The test compares pointers,
// expecting the spec to point at this array.
const std::uint8_t kIconPixels[2 * 2 * 4] = {255, 0, 0, 255};

class ShellApp : public ::testing::Test {
 protected:
  shell::AppContext make_context() {
    // The main window leaves resizable, decorations, visible and focus unset, and the test expects
    // all four to come out true.
    shell::WindowDefinition main;
    main.label = "main";
    main.url = shell::ExternalAddress{url("https://portal.example/app/")};
    main.title = "Main window";
    main.width = 1200;
    main.height = 800;
    // create = false keeps this definition out of the backend's windows.
    shell::WindowDefinition skipped;
    skipped.label = "skipped";
    skipped.create = false;
    shell::WindowDefinition docs;
    docs.label = "docs";
    docs.url = shell::AppPath{"/docs/index.html"};
    docs.resizable = false;
    docs.decorations = false;
    docs.visible = false;
    docs.focus = false;

    shell::AppConfiguration configuration;
    configuration.product_name = "Test Product";
    configuration.app.windows = {main, skipped, docs};
    return shell::AppContext{
        .configuration = std::move(configuration),
        .assets = std::make_unique<RecordingAssets>(log),
        .default_window_icon = shell::IconImage{kIconPixels, 2, 2},
        .app_icon = std::nullopt,
        .package = {},
        .bridge_mode = shell::BridgeMode::Direct,
        .authority = authority_granting_title_to_main(),
        .page_scripts = std::nullopt,
    };
  }

  // The hook logs the window count; a test that wants another hook calls setup again on the
  // returned builder.
  shell::Builder make_builder() {
    shell::Builder builder;
    builder.local_scheme(std::string(kScheme));
    builder.setup([this](shell::App& app) -> shell::Result<shell::Done, shell::SetupError> {
      log.push_back("hook with " + std::to_string(app.window_labels().size()) + " windows");
      return shell::Done{};
    });
    return builder;
  }

  std::vector<std::string> log;
  shell::HeadlessBackend backend;
};

TEST_F(ShellApp, CreatesTheWindowsMarkedForCreationFromTheirDefinitions) {
  // Runs inside the loop, and after both windows are closed the run returns 0.
  backend.post([this] {
    backend.close("main");
    backend.close("docs");
  });
  const auto code = shell::run_app(make_builder(), make_context(), backend);
  ASSERT_TRUE(code);
  EXPECT_EQ(code.value(), 0);
  EXPECT_EQ(backend.local_scheme(), kScheme);
  EXPECT_EQ(backend.app_name(), "Test Product");  // the title of its dialogs

  const auto& windows = backend.windows();
  // The windows come in definition order, with "skipped" left out.
  ASSERT_EQ(windows.size(), 2u);
  const shell::WindowSpec& main = windows[0].spec;
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Main window");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focus);
  EXPECT_EQ(main.start_url, "https://portal.example/app/");
  ASSERT_TRUE(main.icon);
  EXPECT_EQ(main.icon->pixels.data(), kIconPixels);
  EXPECT_EQ(main.icon->width, 2u);

  const shell::WindowSpec& docs = windows[1].spec;
  EXPECT_EQ(docs.label, "docs");
  EXPECT_FALSE(docs.resizable || docs.decorations || docs.visible || docs.focus);
  // An AppPath becomes the local scheme with host localhost, and the window navigated once, to its
  // start address.
  EXPECT_EQ(docs.start_url, "korvante-test://localhost/docs/index.html");
  EXPECT_EQ(windows[1].navigations, std::vector<std::string>{docs.start_url});
}

TEST_F(ShellApp, PreparesTheAssetsThenCallsTheHookOnceEachAfterTheWindowsExist) {
  const auto code = shell::run_app(make_builder(), make_context(), backend);
  ASSERT_TRUE(code);
  // Assets are prepared before the hook runs, both run after the two windows exist, and each runs
  // once.
  EXPECT_EQ(log, (std::vector<std::string>{"prepare with 2 windows", "hook with 2 windows"}));
}

TEST_F(ShellApp, TheLoopsExitCodeIsTheRunsResult) {
  // An exit code posted from inside the loop becomes run_app's value.
  backend.post([this] { backend.exit(7); });
  const auto code = shell::run_app(make_builder(), make_context(), backend);
  ASSERT_TRUE(code);
  EXPECT_EQ(code.value(), 7);
}

TEST_F(ShellApp, ABackEndThatCannotStartIsARunErrorAndNothingIsCreated) {
  // The start failure's message passes through unchanged, and no windows, no prepare and no hook
  // follow.
  backend.fail_start("cannot open a display");
  const auto code = shell::run_app(make_builder(), make_context(), backend);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "cannot open a display");
  EXPECT_TRUE(backend.windows().empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(ShellApp, ServesTheLocalSchemeWithTheOriginOfTheRequestingWindow) {
  std::vector<shell::LocalResponse> answers;
  backend.post([&] {
    // The main window's page is external, so its answer carries that page's origin without the
    // path. The docs window loads from the local scheme and gets the local origin, even for a path
    // with no asset.
    answers.push_back(backend.request("main", "/terms?x=1"));
    answers.push_back(backend.request("docs", "/nothing"));
  });
  ASSERT_TRUE(shell::run_app(make_builder(), make_context(), backend));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(std::string(answers[0].body.begin(), answers[0].body.end()), "/terms.html");
  const std::pair<std::string, std::string> main_origin{"Access-Control-Allow-Origin",
                                                        "https://portal.example"};
  EXPECT_EQ(answers[0].headers, std::vector{main_origin});
  const std::pair<std::string, std::string> local_origin{"Access-Control-Allow-Origin",
                                                         "korvante-test://localhost"};
  EXPECT_EQ(answers[1].headers, std::vector{local_origin});
}

TEST_F(ShellApp, EveryBridgeCallIsDecidedByTheAuthority) {
  shell::Builder builder = make_builder();
  const std::string key = builder.invoke_key();
  struct Case {
    const char* command;
    std::string invoke_key;
    const char* page;
    const char* window;
    const char* error;
  };
  // Each case tests one rule. An external page is refused even in main. A local page in main
  // passes the ACL and reaches the unimplemented command. The docs window is refused, and
  // set_title is never granted. A wrong key is refused with its own message.
  const Case cases[] = {
      {"plugin:window|title", key, "https://portal.example/app/", "main",
       "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", key, "korvante-test://localhost/index.html", "main",
       "Command plugin:window|title is not implemented by this shell"},
      {"plugin:window|title", key, "korvante-test://localhost/index.html", "docs",
       "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|set_title", key, "korvante-test://localhost/index.html", "main",
       "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|title", "0123", "korvante-test://localhost/index.html", "main",
       "Invalid invoke key"},
  };
  std::vector<shell::BridgeAnswer> answers;
  backend.post([&] {
    for (const Case& c : cases) {
      answers.push_back(
          backend.invoke({c.command, c.invoke_key, "{}", c.page, c.window, c.window}));
    }
  });
  ASSERT_TRUE(shell::run_app(std::move(builder), make_context(), backend));
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(answers[i].ok);
    EXPECT_EQ(answers[i].error, cases[i].error);
  }
  // Pages get the bridge with this run's key, and no prototype freezing without the setting.
  EXPECT_NE(backend.page_script().find("\"" + key + "\""), std::string::npos);
  EXPECT_EQ(backend.page_script().find("Object.freeze(Object.prototype)"), std::string::npos);
}

TEST(ShellBuilder, EveryBuilderHasAFreshInvokeKeyOf128Bits) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    const std::string key = shell::Builder().invoke_key();
    // 32 lowercase hex digits hold 128 bits, and 50 builders giving 50 distinct keys shows that
    // each key is new.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST_F(ShellApp, AFailingSetUpHookIsAFatalStopAfterTheLoop) {
  // The block runs in a child process. A failing hook must end it with code 101 and a stderr
  // message matching the pattern, whose line and column may be any numbers.
  EXPECT_EXIT(
      {
        shell::Builder builder = make_builder();
        builder.setup([](shell::App&) -> shell::Result<shell::Done, shell::SetupError> {
          return shell::SetupError{"the hook broke"};
        });
        (void)shell::run_app(std::move(builder), make_context(), backend);
      },
      ::testing::ExitedWithCode(101),
      "korvante: fatal error in thread 'main' at shell/app:[0-9]+:[0-9]+: the application's set-up "
      "failed: "
      "the hook broke");
}

}  // namespace
