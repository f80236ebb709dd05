#pragma once

namespace varnex::app {

// What the program does so that the memory of ended sessions goes back to the system.
//
// Every live session starts threads of its own (capture, colour conversion, the encoder, the connection's
// streaming threads) and they allocate whole pictures, one per captured frame. glibc gives a thread that
// finds the other arenas busy an arena of its own, up to eight per core, and keeps what is freed in it for
// the arena's next user. Once the first session has freed its pictures, glibc's mmap threshold rises to
// their size, so from then on pictures come from these arenas too; and `malloc_trim` never shortens the
// top of an arena other than the main one. With dozens of arenas every session left tens of megabytes of
// freed pictures behind in arenas the next session's threads did not happen to get: the program grew by
// 25-65 MB a session while the bytes in use after a teardown stayed the same.
//
// The mend keeps glibc's behaviour inside a session (pictures are reused from the arenas, not mapped and
// zeroed afresh each frame) and bounds what it keeps between sessions: few arenas, which every session's
// threads share and reuse, and a trim after each session's teardown that gives their free pages back.

// Bounds glibc's malloc arenas to a few for the whole program. Call it once at the very start of main,
// before the program starts any thread: the bound only counts from the moment glibc first needs more
// arenas than its start-up allowance. A bound chosen in the environment (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES) is left as chosen.
void boundMallocArenas();

// Gives the free pages glibc keeps in its arenas back to the system. Main thread, once a session has been
// taken down (its pipeline stopped and its capture thread ended); it takes a few milliseconds.
void releaseFreedMemory();

}  // namespace varnex::app
