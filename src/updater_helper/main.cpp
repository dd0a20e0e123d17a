#include "update_console.h"
#include "update_dialog.h"
#include "update_exit.h"
#include "update_termination.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QMessageBox>

#include <algorithm>

namespace {

// Ends the program after --help, --version or a command line the parser rejects. The version line
// names the program file ("updater_helper 1.0.0"); every other text keeps the application's name.
void processCommandLine(QCommandLineParser &parser, const QCommandLineOption &versionOption,
                        const QStringList &arguments)
{
    if (parser.parse(arguments) && parser.isSet(versionOption))
        QCoreApplication::setApplicationName(QStringLiteral("updater_helper"));
    parser.process(arguments);
}

// The arguments without the options that Qt's GUI application (Qt 6.4: QGuiApplication,
// QApplication, the xcb plugin) takes out of the command line before the parser sees it, with one
// dash or two; a value follows as the next argument or, for some, after "=".
QStringList withoutQtOptions(const QStringList &arguments)
{
    static const QStringList withValue = {
        "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry",
        "-qwindowicon", "-qwindowtitle", "-geometry", "-title", "-icon", "-session", "-style",
        "-stylesheet", "-display", "-name", "-visual",
    };
    static const QStringList alone = { "-reverse", "-testability", "-widgetcount", "-qdevel",
                                       "-qdebug" };
    static const QStringList joined = { "-style=", "-stylesheet=", "-qmljsdebugger=" };
    QStringList result;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments.at(i);
        if (i > 0 && name.startsWith(QLatin1String("--")))
            name.remove(0, 1);
        if (i > 0 && withValue.contains(name)) {
            ++i;
            continue;
        }
        const auto isPrefix = [&name](const QString &prefix) { return name.startsWith(prefix); };
        if (i > 0 && (alone.contains(name) || std::any_of(joined.cbegin(), joined.cend(), isPrefix)))
            continue;
        result.append(arguments.at(i));
    }
    return result;
}

// --help, --version and a command line the parser rejects are answered by a core application
// before the GUI application exists, since that needs a display and ends the process without one.
// Returns the exit code, or -1 when the arguments ask for neither and the program goes on as
// usual, once the core application is gone.
int answerWithoutDisplay(QCommandLineParser &parser, const QCommandLineOption &helpOption,
                         const QCommandLineOption &versionOption, int &argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta Updater"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPDATER_VERSION));
    // Qt builds them from the wide command line on Windows.
    const QStringList arguments = withoutQtOptions(QCoreApplication::arguments());
    const bool parsed = parser.parse(arguments);
    if (parsed && !parser.isSet(helpOption) && !parser.isSet(versionOption))
        return -1;
    if (!UpdateConsole::attachToParent()) {
        processCommandLine(parser, versionOption, arguments);
        return -1; // not reached: process() ends the program
    }
    // The texts of QCommandLineParser::process(), which prints to standard streams that lead
    // nowhere here (--help-all as --help).
    if (!parsed) {
        UpdateConsole::print(QCoreApplication::applicationName() + QLatin1String(": ")
                             + parser.errorText() + QLatin1Char('\n'));
        return 1;
    }
    UpdateConsole::print(parser.isSet(versionOption)
                                 ? QStringLiteral("updater_helper " UPDATER_VERSION "\n")
                                 : parser.helpText());
    return 0;
}

// The whole program; every object of it is gone when this returns.
int runUpdater(int &argc, char **argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Quorvanta automatic update helper"));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();

    const QCommandLineOption maintenanceToolOption(QStringLiteral("maintenance-tool"),
            QStringLiteral("Path to maintenancetool.exe."), QStringLiteral("path"));
    const QCommandLineOption repositoryOption(QStringLiteral("repository"),
            QStringLiteral("Qt IFW update repository URL."), QStringLiteral("url"));
    const QCommandLineOption applicationOption(QStringLiteral("application"),
            QStringLiteral("Path to Quorvanta.exe."), QStringLiteral("path"));
    const QCommandLineOption workingDirectoryOption(QStringLiteral("working-directory"),
            QStringLiteral("Application working directory."), QStringLiteral("path"));
    const QCommandLineOption handoffFileOption(QStringLiteral("handoff-file"),
            QStringLiteral("Private startup handshake file."), QStringLiteral("path"));
    const QCommandLineOption applicationArgumentOption(QStringLiteral("application-argument"),
            QStringLiteral("Argument preserved when restarting the client (repeatable)."),
            QStringLiteral("argument"));
    const QCommandLineOption expectedVersionOption(QStringLiteral("expected-version"),
            QStringLiteral("Expected installed package version."), QStringLiteral("version"));
    const QCommandLineOption recoverOption(QStringLiteral("recover"),
            QStringLiteral("Restore the installation of an interrupted update from its journal."),
            QStringLiteral("journal"));
    parser.addOptions({ maintenanceToolOption, repositoryOption, applicationOption,
                        workingDirectoryOption, handoffFileOption, applicationArgumentOption,
                        expectedVersionOption, recoverOption });
    if (const int exitCode = answerWithoutDisplay(parser, helpOption, versionOption, argc, argv);
        exitCode >= 0) {
        return exitCode;
    }

    QApplication application(argc, argv);
    // Before the window exists: its temporary cache directory is named after the application.
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta Updater"));
    QCoreApplication::setApplicationVersion(QStringLiteral(UPDATER_VERSION));
    QGuiApplication::setQuitOnLastWindowClosed(true);
    // Destroyed after the window: on Windows the end of a console waits for it.
    UpdateTermination termination;
    // Until there is a window, a request to end just ends the program (or its message box).
    const QMetaObject::Connection quitNow = QObject::connect(
            &termination, &UpdateTermination::requested, &application, &QCoreApplication::quit);

    // QCoreApplication::arguments(): Qt builds them from the wide command line on Windows.
    processCommandLine(parser, versionOption, QCoreApplication::arguments());

    // The login entry of an interrupted update: everything else comes from its journal.
    // A relative path is taken from the program's own directory: the login entry runs a copy
    // that lies beside the journal.
    const QString recoveryJournal = QDir(QCoreApplication::applicationDirPath())
                                            .absoluteFilePath(parser.value(recoverOption));
    if (parser.isSet(recoverOption)) {
        if (!UpdateRun::recoveryNeeded(recoveryJournal))
            return 0;
        UpdateDialog dialog({}, {}, {}, {}, {}, {}, {});
        dialog.run()->recoverFrom(recoveryJournal);
        QObject::disconnect(quitNow);
        QObject::connect(&termination, &UpdateTermination::requested, &dialog,
                         [&dialog] { dialog.terminate(); });
        dialog.show();
        return QApplication::exec();
    }

    QString maintenanceTool = parser.value(maintenanceToolOption);
    QString repository = parser.value(repositoryOption);
    QString applicationPath = parser.value(applicationOption);
    QString workingDirectory = parser.value(workingDirectoryOption);
    if (maintenanceTool.isEmpty() || repository.isEmpty() || applicationPath.isEmpty()
        || workingDirectory.isEmpty()) {
        QMessageBox::critical(nullptr, QObject::tr("Обновление Quorvanta"),
                              QObject::tr("Не заданы обязательные параметры обновления."),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return 2;
    }
    QString expectedVersion = parser.value(expectedVersionOption);
    QStringList applicationArguments = parser.values(applicationArgumentOption);
    QString handoffFile = parser.value(handoffFileOption);

    UpdateDialog dialog(std::move(maintenanceTool), std::move(repository),
                        std::move(applicationPath), std::move(workingDirectory),
                        std::move(handoffFile), std::move(applicationArguments),
                        std::move(expectedVersion));
    QObject::disconnect(quitNow);
    QObject::connect(&termination, &UpdateTermination::requested, &dialog,
                     [&dialog] { dialog.terminate(); });
    dialog.show();
    return QApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    return UpdateExit::finish(runUpdater(argc, argv));
}
