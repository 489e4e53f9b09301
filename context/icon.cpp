// The default window icon: the 32 by 32 image of the program's icon, decoded from
// icons/32x32.png when the program is built and referred to in place.
#include "context/default_window_icon_pixels.h"
#include "context/parts.h"

namespace korvante::detail {

static_assert(generated::default_window_icon_width == 32 &&
              generated::default_window_icon_height == 32);
static_assert(sizeof(generated::default_window_icon_pixels) == 32 * 32 * 4);

shell::IconImage default_window_icon() noexcept {
  return shell::IconImage{
      .pixels = generated::default_window_icon_pixels,
      .width = generated::default_window_icon_width,
      .height = generated::default_window_icon_height,
  };
}

}  // namespace korvante::detail
