#ifndef STATUS_DIFFERENCE_H
#define STATUS_DIFFERENCE_H

// A screenshot of the updater's window measured against the window laid out with a status text.
// The suites measure in their own process; under Wine a Windows fixture measures with the
// Windows build's Qt, whose fonts and style are those of the updater's window there.
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

namespace TestSupport {

// How far the status line of the window in image differs from the window laid out with text:
// the share of its pixels that differ by more than a little. The layout is the window's own.
inline double statusDifference(const QImage &image, const QString &text)
{
    QDialog window;
    auto *status = new QLabel(text, &window);
    status->setWordWrap(true);
    auto *detail = new QLabel(&window);
    detail->setVisible(false);
    auto *bar = new QProgressBar(&window);
    bar->setTextVisible(false);
    auto *button = new QPushButton(QStringLiteral("Закрыть"), &window);
    button->setVisible(false);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(14);
    layout->addWidget(status);
    layout->addWidget(detail);
    layout->addWidget(bar);
    layout->addWidget(button, 0, Qt::AlignRight);
    window.setFixedSize(500, 150);
    layout->activate();
    const QImage expected = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage shown = image.convertToFormat(QImage::Format_RGB32);
    const QRect area = status->geometry();
    if (expected.size() != shown.size() || area.isEmpty())
        return 1;
    int differing = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb a = expected.pixel(x, y);
            const QRgb b = shown.pixel(x, y);
            if (qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b)) > 48)
                ++differing;
        }
    }
    return double(differing) / (area.width() * area.height());
}

} // namespace TestSupport

#endif // STATUS_DIFFERENCE_H
