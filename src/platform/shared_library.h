#pragma once

#include <memory>
#include <string>

namespace tqr::platform {

// A shared library loaded while the program runs, for a large library that
// only some sessions need. It stays loaded until the object is destroyed.
class SharedLibrary {
 public:
  // Loads `name` as the system's loader finds it (a file name such as
  // "libavcodec.so.59", or a path), with every symbol resolved at once; null
  // when it cannot be loaded.
  static std::unique_ptr<SharedLibrary> load(const std::string& name);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of the function `symbol`, or nullptr when the library has none.
  void* find(const char* symbol) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace tqr::platform
