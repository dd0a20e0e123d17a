#ifndef UPDATE_EXIT_H
#define UPDATE_EXIT_H

// The end of the process, once main's objects are gone and nothing of the program runs any more.
//
// On Windows the runtimes' own teardown at process exit now and then never ended: the last static
// destructor of libstdc++, in its DLL_PROCESS_DETACH, deletes a thread key and waits for the
// threads library's key lock, which one of the worker threads that had already ended left taken.
// Nothing the updater needs is in that teardown (its files are closed and committed, the
// runtime's buffered output is flushed first), so on Windows the process ends at once with its
// exit code (update_exit_win.cpp). Elsewhere main just returns (update_exit_posix.cpp).
class UpdateExit
{
public:
    // Returns exitCode to main where main's return ends the process; does not return otherwise.
    static int finish(int exitCode);
};

#endif // UPDATE_EXIT_H
