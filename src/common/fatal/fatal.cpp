#include "fatal/fatal.h"

namespace fatal {

void raise(std::string message, std::source_location where) {
  throw Error(std::move(message), where);
}

}  // namespace fatal
