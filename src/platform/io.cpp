#include "platform/io.h"

#include <unistd.h>

namespace {

constexpr IoSeam kRealIo{::read, ::write, ::poll};
IoSeam seam = kRealIo;

} // namespace

IoSeam& ioSeam() { return seam; }
void restoreIoSeam() { seam = kRealIo; }
