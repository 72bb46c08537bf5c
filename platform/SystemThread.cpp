/*
 * Starts detached pthreads, ends the calling thread and reports its kernel thread ID.
 */
#include "platform/SystemThread.h"

#include <pthread.h>
#include <unistd.h>

bool StartSystemThread(SystemThreadRoutine routine, void* argument)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    // A detached thread releases its resources when it ends and can't be joined, so its return
    // value is lost.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, routine, argument);
    pthread_attr_destroy(&attributes);
    return rc == 0;
}

void ExitSystemThread(int exitCode)
{
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(exitCode)));
}

int32_t CurrentThreadId()
{
    return static_cast<int32_t>(gettid());
}
