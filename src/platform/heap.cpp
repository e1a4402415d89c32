#include "platform/heap.h"

// Any header of the C library says which library it is.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

void heapGiveBack()
{
#if defined(__GLIBC__)
    // Every arena, libzmq's threads' included; whole free pages anywhere in
    // them, not only at the top.
    malloc_trim(0);
#endif
}
