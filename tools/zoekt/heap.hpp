// Heap settings shared by zoekt-git-index and zoekt-webserver, whose file
// contents, posting lists and answers come and go by the megabyte.
#pragma once

namespace trevik::zoekt {

// Called once at a program's start: blocks below 32 MiB come from the heap
// rather than from maps of their own (new pages every time, and unmapping
// them stops every thread), and the heap keeps up to 128 MiB it freed on top
// of what is in use for the next search or shard part instead of handing it
// back and faulting it in again.
void keep_freed_heap();

}  // namespace trevik::zoekt
