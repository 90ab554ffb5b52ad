#include "platform/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace platform {

void NameThisThread(const char* name) {
  // pthread_setname_np refuses names of 16 bytes or more instead of cutting.
  std::string cut(name, std::min<std::size_t>(std::strlen(name), 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
