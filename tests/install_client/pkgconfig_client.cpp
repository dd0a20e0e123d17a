// A client of the installed library built through pkg-config: every header, the version macros,
// and the outcome where no update ran.
#include <quorvanta/update_check.h>
#include <quorvanta/update_outcome.h>
#include <quorvanta/updater_launcher.h>
#include <quorvanta/updater_version.h>

#include <QCoreApplication>

#include <cstdio>

#if QUORVANTA_UPDATER_VERSION < QUORVANTA_UPDATER_VERSION_CHECK(1, 0, 0)                          \
        || QUORVANTA_UPDATER_VERSION != QUORVANTA_UPDATER_VERSION_CHECK(                           \
                   QUORVANTA_UPDATER_VERSION_MAJOR, QUORVANTA_UPDATER_VERSION_MINOR,               \
                   QUORVANTA_UPDATER_VERSION_PATCH)
#error "the version macros disagree"
#endif

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::puts(QUORVANTA_UPDATER_VERSION_STR);
    const Quorvanta::UpdateOutcome outcome = Quorvanta::UpdaterLauncher::takeLastOutcome();
    std::puts(outcome.kind() == Quorvanta::UpdateOutcome::None ? "none" : "an outcome");
    return 0;
}
