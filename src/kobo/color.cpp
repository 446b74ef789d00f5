#include "kobo/reader.h"

namespace bindle::kobo {

// Codes as the devices write them: 0 yellow, 1 pink, 2 blue, 3 green,
// 4 grey (which greyscale models write for every highlight). The service
// knows no green or grey: 3 goes out as its "purple", the rest as "default".
std::string MapColor(std::int32_t color) {
  switch (color) {
    case 0:
      return "yellow";
    case 1:
      return "pink";
    case 2:
      return "blue";
    case 3:
      return "purple";
    default:
      return "default";
  }
}

}  // namespace bindle::kobo
