// The process's heap as the system sees it.
#pragma once

// Gives the pages of freed heap memory back to the system. The C library
// keeps freed memory for later allocations and hands back pages only from
// the top of the heap: what libzmq's threads free when many sockets close
// at once stays resident, and each such burst grew the daemon further.
void heapGiveBack();
