// The two guards of the loop driver's files: an entry into the driver (Pass), and a
// curl call in progress (InCurl). Every entry from the loop or from Python holds one
// Pass; every curl call that may call back holds an InCurl, so that nothing run meanwhile
// stops a transfer or closes the driver under curl.
#pragma once

#include "rt/http/loop_driver.h"

namespace rt::http {

// One entry into the driver from the loop or from Python. It keeps the driver alive
// (the entry may drop the last reference to its client) and the outermost one applies
// what curl asked for and settles the futures once the work is done.
class LoopDriver::Pass {
 public:
  explicit Pass(LoopDriver& d, bool from_loop = false) : d_(d), keep_(d.shared_from_this()) {
    if (d_.depth_++ == 0 && !d_.flushing_) d_.from_loop_ = from_loop;
  }
  ~Pass() {
    if (--d_.depth_ == 0) d_.flush();
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

 private:
  LoopDriver& d_;
  std::shared_ptr<LoopDriver> keep_;
};

// Marks a curl call in progress: nothing that could run Python happens meanwhile.
struct InCurl {
  bool& flag;
  explicit InCurl(bool& f) : flag(f) { flag = true; }
  ~InCurl() { flag = false; }
};

}  // namespace rt::http
