#include "platform/io.h"

#include <unistd.h>

namespace {

constexpr IoSeam kRealIo{::read, ::write, ::poll, zmq_poll, zmq_bind};
IoSeam seam = kRealIo;

} // namespace

IoSeam& ioSeam() { return seam; }
void ioSeamRestore() { seam = kRealIo; }
