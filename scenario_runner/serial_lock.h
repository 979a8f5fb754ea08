#pragma once

#include <initializer_list>
#include <mutex>
#include <string_view>
#include <vector>

namespace scenario_runner {

// Holds the process-wide serialisation locks of the given names, taken in
// the given order, until destroyed (released in reverse order). A lock is
// created the first time its name is used; taking it blocks while another
// thread holds the same name, and the holding thread may take it again.
class SerialGuard {
 public:
  explicit SerialGuard(std::initializer_list<std::string_view> keys);
  SerialGuard(const SerialGuard&) = delete;
  SerialGuard& operator=(const SerialGuard&) = delete;
  ~SerialGuard();

 private:
  std::vector<std::recursive_mutex*> held_;
};

}  // namespace scenario_runner
