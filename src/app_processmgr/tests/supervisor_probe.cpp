// Runs one supervisor with a child that holds, then waits to be killed. A test
// kills this program with SIGKILL and checks that the child goes with it.
#include "app_processmgr/worker_process_mgr.h"

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const kl::WithCancel root{kl::Context{}};
    kl::TaskGroup wg;
    auto [mgr, err] = kl::NewWorkerProcessMgr("probe", argv[1], root.ctx, wg);
    if (err)
        return 1;
    mgr->Activate({"probe"});
    for (;;)
        pause();
}
