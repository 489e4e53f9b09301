// The product's name and version as preprocessor constants: the one source of both for the C++
// context (context/build_context.h) and for the Windows resource script (context/korvante.rc),
// which the resource compiler only preprocesses. Plain C preprocessor text, no C++.
#ifndef KORVANTE_CONTEXT_PRODUCT_H
#define KORVANTE_CONTEXT_PRODUCT_H

#define KORVANTE_PRODUCT_NAME "KORVANTE SALES AND PRODUCT INVENTORY SYSTEMS"

#define KORVANTE_VERSION_MAJOR 1
#define KORVANTE_VERSION_MINOR 0
#define KORVANTE_VERSION_PATCH 0

#define KORVANTE_STRINGIFY_(x) #x
#define KORVANTE_STRINGIFY(x) KORVANTE_STRINGIFY_(x)
// "MAJOR.MINOR.PATCH"
#define KORVANTE_VERSION_TEXT                \
  KORVANTE_STRINGIFY(KORVANTE_VERSION_MAJOR) \
  "." KORVANTE_STRINGIFY(KORVANTE_VERSION_MINOR) "." KORVANTE_STRINGIFY(KORVANTE_VERSION_PATCH)

#endif  // KORVANTE_CONTEXT_PRODUCT_H
