// The yardstick for the updater's own cost: a Qt Widgets program that shows one window and quits
// as soon as the window is up.
#include <QApplication>
#include <QLabel>
#include <QTimer>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QLabel window(QStringLiteral("Minimal window"));
    window.setFixedSize(500, 150);
    window.show();
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    return QApplication::exec();
}
