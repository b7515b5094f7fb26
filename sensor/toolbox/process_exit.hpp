#pragma once
// Whether the process has begun to exit. exit() ends the calling thread's thread-local objects before it
// runs any exit handler or static destructor, so a watch that lives in a thread's thread-local storage sees
// an exit called on that thread before an application's static objects let go of what they hold. The
// C library tells no other thread: an exit called on a thread that carries no watch goes unseen.

namespace sensor {

// True once exit() was called on a watched thread.
bool process_exiting();
// Watches the calling thread from now on: the thread that loads the kit, and each of the kit's own.
void watch_exit_on_this_thread();
// The calling thread ends by itself: its thread-local objects ending tells nothing of the process.
void thread_ends_by_itself();

}  // namespace sensor
