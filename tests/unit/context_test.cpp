// The application context as the shell receives it: identity, the window `main`, the settings
// blocks, the package description, the asset table box, and the fatal error of a broken build
// constant.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "context/build_context.h"
#include "context/build_settings.h"
#include "tests/unit/asset_fixture.h"

namespace korvante {
namespace {

using asset_fixture::brotli;

// A small table over arrays of its own: two real files, one corrupt body, one global hash and
// one page-specific hash.
struct FakeTable {
  // Small test front-end: its texts are constants, and its bodies are compressed when the struct
  // is built. The four-byte body is not a Brotli stream, so lookups of it give nothing.
  static constexpr std::string_view kIndex = "<!doctype html><title>fake</title>";
  static constexpr std::string_view kScript = "console.log('fake');";
  std::vector<std::uint8_t> index_body = brotli(kIndex);
  std::vector<std::uint8_t> script_body = brotli(kScript);
  std::array<std::uint8_t, 4> corrupt_body{0xff, 0x00, 0x12, 0x34};
  // Must follow the bodies it names, because members are initialised in declaration order.
  std::array<AssetEntry, 3> entries{{
      {"/index.html", index_body},
      {"/js/script.js", script_body},
      {"/broken.html", corrupt_body},
  }};
  std::array<shell::ContentHash, 1> global{{{shell::ContentHashKind::Script, "'sha256-global'"}}};
  std::array<shell::ContentHash, 1> index_hashes{
      {{shell::ContentHashKind::Style, "'sha256-index'"}}};
  std::array<PageHashes, 1> pages{{{"/index.html", index_hashes}}};

  // Each call builds a new table over these same arrays. AssetTable points at the bytes rather
  // than copying them, so this struct must outlive every table made from it.
  AssetTable table() const { return AssetTable(entries, global, pages); }
};

// fake is declared before context because context is built from fake's table during member
// initialisation. config is only a reference into context.
class ContextTest : public ::testing::Test {
 protected:
  FakeTable fake;
  AppContext context = build_context(fake.table());
  const shell::AppConfiguration& config = context.configuration;
};

// std::get throws std::bad_variant_access if the window does not start at an external address,
// which fails the calling test.
const shell::Url& external_url(const shell::StartAddress& address) {
  return std::get<shell::ExternalAddress>(address).url;
}

TEST_F(ContextTest, IdentityTextsAndPackageDescription) {
  EXPECT_EQ(config.product_name, "KORVANTE SALES AND PRODUCT INVENTORY SYSTEMS");
  EXPECT_EQ(config.product_name->size(), 44u);
  EXPECT_EQ(config.version, "1.0.0");
  EXPECT_EQ(config.identifier, "com.korvante.salesinventory");
  EXPECT_EQ(config.identifier.size(), 27u);
  // The identifier must be all lowercase, and it is checked character by character.
  for (char c : config.identifier) EXPECT_FALSE(c >= 'A' && c <= 'Z') << config.identifier;
  EXPECT_FALSE(config.schema.has_value());  // absent, not an empty text
  EXPECT_FALSE(config.main_binary_name.has_value());

  const shell::PackageDescription& package = context.package;
  EXPECT_EQ(package.name, kProductName);
  // Major 1, minor 0, patch 0 and two empty trailing parts. to_string adds nothing for the empty
  // parts.
  EXPECT_EQ(package.version, (shell::Version{1, 0, 0, {}, {}}));
  EXPECT_EQ(package.version.to_string(), "1.0.0");
  EXPECT_EQ(package.authors, "you");
  EXPECT_EQ(package.package_name, "app");
  EXPECT_FALSE(package.description.empty());
}

TEST_F(ContextTest, ProductNameIsThreeSeparateCopies) {
  const std::string& title = config.app.windows.at(0).title;
  EXPECT_EQ(title, *config.product_name);
  EXPECT_EQ(context.package.name, *config.product_name);
  // Three distinct data pointers in the set show three separate buffers, not one string shared.
  const std::set<const char*> storage{config.product_name->data(), title.data(),
                                      context.package.name.data()};
  EXPECT_EQ(storage.size(), 3u);

  // Clearing the package name must leave the window title and the product name as they were.
  context.package.name.clear();  // changing one copy leaves the others intact
  EXPECT_EQ(title, kProductName);
  EXPECT_EQ(*config.product_name, kProductName);
}

TEST_F(ContextTest, RecordHasOneWindowAndNothingOptional) {
  ASSERT_EQ(config.app.windows.size(), 1u);
  EXPECT_EQ(config.app.windows[0].label, "main");
  EXPECT_TRUE(config.plugins.empty());
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.page_scripts.has_value());
  EXPECT_FALSE(config.app.tray_icon.has_value());
  EXPECT_EQ(context.bridge_mode, shell::BridgeMode::Direct);
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  // 4096 bytes for 32 × 32 pixels is 4 bytes per pixel.
  EXPECT_EQ(context.default_window_icon->pixels.size(), 4096u);
}

// Every field of two window definitions except `url`, by name; the names of those that differ.
std::vector<std::string> differing_fields(const shell::WindowDefinition& a,
                                          const shell::WindowDefinition& b) {
  // Names are pushed in field order, so a caller's expected list must follow that order. url is
  // left out because it is a variant and is checked on its own.
  std::vector<std::string> out;
// #field turns the member name into the reported string. The macro is undefined at the end so it
// does not leak into later code.
#define KORVANTE_COMPARE(field) \
  if (!(a.field == b.field)) out.push_back(#field);
  KORVANTE_COMPARE(label)
  KORVANTE_COMPARE(create)
  KORVANTE_COMPARE(userAgent)
  KORVANTE_COMPARE(dragDropEnabled)
  KORVANTE_COMPARE(center)
  KORVANTE_COMPARE(x)
  KORVANTE_COMPARE(y)
  KORVANTE_COMPARE(width)
  KORVANTE_COMPARE(height)
  KORVANTE_COMPARE(minWidth)
  KORVANTE_COMPARE(minHeight)
  KORVANTE_COMPARE(maxWidth)
  KORVANTE_COMPARE(maxHeight)
  if (a.preventOverflow.has_value() != b.preventOverflow.has_value()) {
    // preventOverflow, trafficLightPosition and windowEffects are compared only on whether they
    // are present, not on their contents.
    out.push_back("preventOverflow");
  }
  KORVANTE_COMPARE(resizable)
  KORVANTE_COMPARE(maximizable)
  KORVANTE_COMPARE(minimizable)
  KORVANTE_COMPARE(closable)
  KORVANTE_COMPARE(title)
  KORVANTE_COMPARE(fullscreen)
  KORVANTE_COMPARE(focus)
  KORVANTE_COMPARE(focusable)
  KORVANTE_COMPARE(transparent)
  KORVANTE_COMPARE(maximized)
  KORVANTE_COMPARE(visible)
  KORVANTE_COMPARE(decorations)
  KORVANTE_COMPARE(alwaysOnBottom)
  KORVANTE_COMPARE(alwaysOnTop)
  KORVANTE_COMPARE(visibleOnAllWorkspaces)
  KORVANTE_COMPARE(contentProtected)
  KORVANTE_COMPARE(skipTaskbar)
  KORVANTE_COMPARE(windowClassname)
  KORVANTE_COMPARE(theme)
  KORVANTE_COMPARE(titleBarStyle)
  if (a.trafficLightPosition.has_value() != b.trafficLightPosition.has_value()) {
    out.push_back("trafficLightPosition");
  }
  KORVANTE_COMPARE(hiddenTitle)
  KORVANTE_COMPARE(acceptFirstMouse)
  KORVANTE_COMPARE(tabbingIdentifier)
  KORVANTE_COMPARE(additionalBrowserArgs)
  KORVANTE_COMPARE(shadow)
  if (a.windowEffects.has_value() != b.windowEffects.has_value()) out.push_back("windowEffects");
  KORVANTE_COMPARE(incognito)
  KORVANTE_COMPARE(parent)
  KORVANTE_COMPARE(proxyUrl)
  KORVANTE_COMPARE(zoomHotkeysEnabled)
  KORVANTE_COMPARE(browserExtensionsEnabled)
  KORVANTE_COMPARE(useHttpsScheme)
  KORVANTE_COMPARE(devtools)
  KORVANTE_COMPARE(backgroundColor)
  KORVANTE_COMPARE(backgroundThrottling)
  KORVANTE_COMPARE(javascriptDisabled)
  KORVANTE_COMPARE(allowLinkPreview)
  KORVANTE_COMPARE(disableInputAccessoryView)
  KORVANTE_COMPARE(dataDirectory)
  KORVANTE_COMPARE(dataStoreIdentifier)
  KORVANTE_COMPARE(scrollBarStyle)
  KORVANTE_COMPARE(activityName)
  KORVANTE_COMPARE(createdByActivityName)
  KORVANTE_COMPARE(requestedBySceneIdentifier)
  KORVANTE_COMPARE(generalAutofillEnabled)
#undef KORVANTE_COMPARE
  return out;
}

TEST_F(ContextTest, MainWindowDiffersFromTheShellDefaultsInFourFields) {
  const shell::WindowDefinition& main = config.app.windows.at(0);
  // The shell's defaults for a window labelled main, built with designated initialisers so that
  // only the label is set.
  const shell::WindowDefinition defaults{.label = "main"};
  EXPECT_EQ(differing_fields(main, defaults),
            (std::vector<std::string>{"width", "height", "title"}));
  // The fourth: the start address, the hosted front-end instead of the embedded index page.
  EXPECT_TRUE(std::holds_alternative<shell::AppPath>(defaults.url));
  ASSERT_TRUE(std::holds_alternative<shell::ExternalAddress>(main.url));
}

TEST_F(ContextTest, MainWindowValues) {
  const shell::WindowDefinition& main = config.app.windows.at(0);
  EXPECT_EQ(external_url(main.url).href(), generated::hosted_app_url);
  EXPECT_EQ(main.width, 1200.0);
  EXPECT_EQ(main.height, 800.0);
  EXPECT_EQ(main.title, kProductName);
  EXPECT_TRUE(main.create && main.resizable && main.decorations && main.visible && main.focus);
  EXPECT_FALSE(main.center);
  // The position and every size limit must be unset.
  EXPECT_FALSE(main.x || main.y || main.minWidth || main.minHeight || main.maxWidth ||
               main.maxHeight);
  EXPECT_FALSE(main.useHttpsScheme);
  EXPECT_EQ(main.titleBarStyle, shell::TitleBarStyle::Visible);
  EXPECT_EQ(main.scrollBarStyle, shell::ScrollBarStyle::Default);
}

// Checks the production address length and the other compiled constants.
TEST(CompiledConstants, HostedAddressIsAnHttpsAddressOf48Characters) {
  // The production value; other builds (the local preset) point elsewhere.
  if (generated::hosted_app_url != "https://portal.korvante-sales-inventory.example/") {
    // Other builds set their own address, so this check applies only to the production one.
    GTEST_SKIP() << "built with KORVANTE_HOSTED_APP_URL=" << generated::hosted_app_url;
  }
  EXPECT_EQ(compiled_constants().hosted_app_url.size(), 48u);
  EXPECT_EQ(compiled_constants().version, "1.0.0");
  EXPECT_EQ(compiled_constants().window_pattern, "main");
}

TEST_F(ContextTest, SecuritySettingsConfigureNothing) {
  const shell::SecuritySettings& security = config.app.security;
  EXPECT_FALSE(security.csp.has_value());
  EXPECT_FALSE(security.dev_csp.has_value());
  EXPECT_FALSE(security.headers.has_value());
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_TRUE(std::holds_alternative<shell::BridgeMode>(security.bridge_mode));
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_FALSE(security.file_scope.enable);
}

TEST_F(ContextTest, BuildSettings) {
  const shell::BuildSettings& build = config.build;
  ASSERT_TRUE(build.dev_url.has_value());
  const shell::Url& window_url = external_url(config.app.windows.at(0).url);
  // The development address matches the window's address in text but must be a separate object, as
  // the differing addresses show.
  EXPECT_EQ(build.dev_url->href(), window_url.href());
  EXPECT_NE(&*build.dev_url, &window_url);
  ASSERT_TRUE(build.frontend.has_value());
  ASSERT_TRUE(std::holds_alternative<shell::FrontendDirectory>(*build.frontend));
  EXPECT_EQ(std::get<shell::FrontendDirectory>(*build.frontend).path, "../web");
}

TEST_F(ContextTest, BundleSettings) {
  const shell::BundleSettings& bundle = config.bundle;
  EXPECT_EQ(bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico"}));
  EXPECT_TRUE(bundle.linux_packaging.rpm.files.empty());
  EXPECT_TRUE(bundle.linux_packaging.deb.files.empty());
  EXPECT_TRUE(bundle.linux_packaging.appimage.files.empty());
  EXPECT_TRUE(bundle.macos.files.empty());
  EXPECT_EQ(bundle.linux_packaging.rpm.release, "1");
  EXPECT_EQ(bundle.macos.minimum_system_version, "10.13");
  EXPECT_EQ(bundle.ios.minimum_system_version, "14.0");
  EXPECT_EQ(bundle.android.min_sdk_version, 24u);
}

// The boxed source must answer exactly as a fresh table over the same arrays would, including for
// the corrupt body, an unknown key and the empty key.
TEST_F(ContextTest, AssetBoxAnswersAsTheTableDid) {
  const AssetTable table = fake.table();
  const shell::AssetSource& box = *context.assets;

  for (std::string_view key : {"/index.html", "/js/script.js", "/broken.html", "/missing", ""}) {
    EXPECT_EQ(box.lookup(key), table.lookup(key)) << key;
  }
  const auto index = box.lookup("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(std::string(index->begin(), index->end()), FakeTable::kIndex);
  EXPECT_FALSE(box.lookup("/broken.html").has_value());

  const auto boxed_entries = box.entries();
  const auto table_entries = table.entries();
  ASSERT_EQ(boxed_entries.size(), table_entries.size());
  for (std::size_t i = 0; i < boxed_entries.size(); ++i) {
    EXPECT_EQ(boxed_entries[i].key, table_entries[i].key);
    // Bodies stay where they are, compressed.
    EXPECT_EQ(boxed_entries[i].body.data(), table_entries[i].body.data());
    EXPECT_EQ(boxed_entries[i].body.size(), table_entries[i].body.size());
  }

  for (std::string_view page : {"/index.html", "/js/script.js", "/missing"}) {
    EXPECT_EQ(box.content_hashes(page), table.content_hashes(page)) << page;
  }
  // Two hashes: the global one, then the index page's own.
  EXPECT_EQ(box.content_hashes("/index.html").size(), 2u);
}

// A broken build constant ends the build with the fatal error of the context thread; everything
// built before it is released (the sanitizer build checks that nothing leaks or is freed twice).
struct BrokenConstant {
  const char* name;
  ContextConstants constants;
  const char* message_part;
};

class BrokenConstantTest : public ::testing::TestWithParam<BrokenConstant> {};

TEST_P(BrokenConstantTest, EndsTheBuildWithAFatalError) {
  FakeTable fake;
  try {
    // FAIL is reached only if build_context returns instead of throwing.
    build_context(fake.table(), GetParam().constants);
    FAIL() << "the build returned";
  } catch (const StartupFailure& failure) {
    // The location is a fixed text, the same for every broken constant.
    EXPECT_EQ(failure.location, "src/lib:14:10");
    EXPECT_TRUE(failure.message.starts_with("unexpected error result: ")) << failure.message;
    EXPECT_NE(failure.message.find(GetParam().message_part), std::string::npos) << failure.message;
  }
}

// Each case breaks one constant and names which one in the message. The address cases have no
// scheme or a port above 65535. The version cases lack a patch number or have a leading zero. The
// pattern case has an unclosed bracket.
INSTANTIATE_TEST_SUITE_P(
    Guarded, BrokenConstantTest,
    ::testing::Values(
        BrokenConstant{"AddressWithoutScheme", {"portal.example/", "1.0.0", "main"}, "address"},
        BrokenConstant{
            "AddressWithBadPort", {"https://portal.example:99999/", "1.0.0", "main"}, "address"},
        BrokenConstant{
            "VersionMissingPatch", {"https://portal.example/", "1.0", "main"}, "version"},
        BrokenConstant{
            "VersionLeadingZero", {"https://portal.example/", "01.0.0", "main"}, "version"},
        BrokenConstant{
            "PatternUnclosedClass", {"https://portal.example/", "1.0.0", "[main"}, "pattern"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvante
