/*
 * Chooses, creates and judges the updater's state directory, and words each refusal for the user.
 * The platform functions supply the facts as Check and Space values, and the code here turns them
 * into a bool and a translated text. The path that directory() returns, possibly empty, is meant
 * for prepare(), which creates what is missing and ends in isPrivate(). Nothing is cached, so each
 * call looks at the file system afresh.
 */
#include "update_state.h"

#include "update_location.h"
#include "update_state_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using namespace UpdateStatePlatform;

namespace {

QString unsafeText(const QString &dir)
{
    return QCoreApplication::translate("QDialog",
                                       "Каталог файлов программы обновления %1 небезопасен: он "
                                       "должен принадлежать вам, не быть ссылкой и не быть "
                                       "доступен для записи другим.")
            .arg(QDir::toNativeSeparators(dir));
}

QString notCreatedText(const QString &dir)
{
    return QCoreApplication::translate("QDialog",
                                       "Не удалось создать каталог файлов программы обновления %1.")
            .arg(QDir::toNativeSeparators(dir));
}

QString readOnlyText(const QString &dir)
{
    return QCoreApplication::translate("QDialog",
                                       "Не удалось создать файлы в каталоге файлов программы "
                                       "обновления %1: он доступен только для чтения.")
            .arg(QDir::toNativeSeparators(dir));
}

QString fullText(const QString &dir)
{
    return QCoreApplication::translate("QDialog",
                                       "Не удалось создать файлы в каталоге файлов программы "
                                       "обновления %1: на диске нет свободного места.")
            .arg(QDir::toNativeSeparators(dir));
}

QString noPlaceText()
{
    return QCoreApplication::translate("QDialog",
                                       "Не удалось выбрать каталог файлов программы обновления "
                                       "вне установки.");
}

} // namespace

QString UpdateState::directory(const QString &installDir)
{
    const QString usual = usualDirectory();
    if (usual.isEmpty())
        return QString();
    // Both sides are resolved and case-folded before they are compared, so neither a link nor a
    // different spelling hides that the usual place lies inside the installation.
    const QString foldedInstallDir = UpdateLocation::resolvedPath(installDir).toCaseFolded();
    if (!UpdateLocation::liesInside(UpdateLocation::resolvedPath(usual).toCaseFolded(),
                                    foldedInstallDir)) {
        return usual;
    }
    const QString outside = UpdateLocation::outsideInstallation(installDir, usual);
    // With the installation at /home/u and /home as the directory outside it, POSIX gets
    // /home/quorvanta-updater.
    return outside.isEmpty() ? QString() : QDir(outside).filePath(fallbackName());
}

bool UpdateState::prepare(const QString &dir, QString &error)
{
    if (dir.isEmpty()) {
        error = noPlaceText();
        return false;
    }
    // An entry that already exists is never altered here, only judged below.
    if (check(dir) == Check::Missing) {
        // Only the last component is the updater's to make private; the parents are the user's.
        const QString parent = QFileInfo(dir).absolutePath();
        // The second check covers a directory that another process made in between: creation
        // fails, yet the entry is there, and isPrivate decides whether it will do.
        if (!QDir().mkpath(parent) || (!createDirectory(dir) && check(dir) == Check::Missing)) {
            error = notCreatedText(dir);
            return false;
        }
    }
    return isPrivate(dir, error);
}

bool UpdateState::isPrivate(const QString &dir, QString &error)
{
    if (dir.isEmpty()) {
        error = noPlaceText();
        return false;
    }
    switch (check(dir)) {
    case Check::Private:
        return true;
    // After prepare this means that the directory vanished again or cannot be examined; both share
    // the text for a failed creation.
    case Check::Missing:
    case Check::Unreadable:
        error = notCreatedText(dir);
        return false;
    case Check::Unsafe:
        break;
    }
    error = unsafeText(dir);
    return false;
}

bool UpdateState::isWritable(const QString &dir, QString &error)
{
    // error stays untouched on Writable, so the caller's own message survives.
    switch (space(dir)) {
    case Space::Writable:
        return true;
    case Space::ReadOnly:
        error = readOnlyText(dir);
        return false;
    case Space::Full:
        break;
    }
    error = fullText(dir);
    return false;
}
