// Identity: the product name, version and identifier, and the package description.
#include <string>

#include "context/build_context.h"
#include "context/parts.h"

namespace korvante::detail {

namespace {
// The package's fixed texts: read-only data, referred to in place.
constexpr std::string_view kAuthors = "you";
constexpr std::string_view kDescription = "A desktop application";
constexpr std::string_view kPackageName = "app";
}  // namespace

IdentityTexts make_identity_texts() {
  return IdentityTexts{
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = std::string(kIdentifier),
  };
}

shell::PackageDescription make_package_description(std::string_view version) {
  std::string name(kProductName);
  const std::string version_text(
      version);  // the package's own copy, separate from the configuration's
  return shell::PackageDescription{
      .name = std::move(name),
      .version = expect_value(shell::parse_version(version_text)),
      .authors = kAuthors,
      .description = kDescription,
      .package_name = kPackageName,
  };
}

}  // namespace korvante::detail
