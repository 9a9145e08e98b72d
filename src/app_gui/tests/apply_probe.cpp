// What the settings window does on "Сохранить", without a display: loads the
// settings, saves the given camera access and applies it to the service;
// prints the message the window would show. Exit status 0 when the service
// was restarted.
//   kinolink-apply-probe ADDRESS USER PASSWORD
#include "app_gui/service_apply.h"
#include "common_settings/settings.h"

#include <cstdio>

int main(int argc, char** argv)
{
    using namespace kl;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ADDRESS USER PASSWORD\n", argv[0]);
        return 2;
    }
    initSettings();
    (void)loadSettings(); // the defaults stand in for what cannot be read; unlike the window, no question first
    if (Error err = saveCameraAccess({argv[1], argv[2], argv[3]})) {
        std::printf("save failed: %s\n", err.message().c_str());
        return 1;
    }
    const ApplyOutcome outcome = applySavedSettings();
    std::printf("%s\n", applyMessage(outcome).c_str());
    return outcome.kind == ApplyOutcome::Kind::Restarted ? 0 : 1;
}
