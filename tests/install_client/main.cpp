// Written for 1.0: the header by its short name, through the include directory of the imported
// target, and the class in the global namespace.
#include <updater_launcher.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::puts(qPrintable(UpdaterLauncher::defaultHandoffFile()));
    return 0;
}
