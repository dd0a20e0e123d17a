/*
 * Shows the progress and outcome of one update run in a small fixed window. The constructor
 * creates the run, connects its signals to the labels, progress bar and buttons, and starts it
 * last. From then on the run drives the window through those signals, and the user can only answer
 * messages, abort a tool that looks hung, or close the window once the run is reported.
 */
#include "update_dialog.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// As long as the run takes after a success to quit the program.
constexpr int CloseDelayMs = 500;

} // namespace

// The run is declared before the labels in the class and so is constructed first; the status
// label's initial text is taken from it.
UpdateDialog::UpdateDialog(QString maintenanceTool, QString repository, QString application,
                           QString workingDirectory, QString handoffFile,
                           QStringList applicationArguments, QString expectedVersion,
                           QWidget *parent)
    : QDialog(parent),
      m_run(new UpdateRun(std::move(maintenanceTool), std::move(repository),
                          std::move(application), std::move(workingDirectory),
                          std::move(handoffFile), std::move(applicationArguments),
                          std::move(expectedVersion), this)),
      m_statusLabel(new QLabel(m_run->statusText(), this)),
      m_detailLabel(new QLabel(this)),
      m_progressBar(new QProgressBar(this)),
      m_closeButton(new QPushButton(tr("Закрыть"), this)),
      m_abortButton(new QPushButton(tr("Прервать"), this))
{
    setWindowTitle(tr("Обновление Quorvanta"));
    setFixedSize(500, 150);
    m_statusLabel->setWordWrap(true);
    // A font set in pixels has a point size of -1, so it is scaled by pixels instead: 20 becomes
    // 17, and qMax keeps 1 from rounding down to 0.
    QFont small = m_detailLabel->font();
    if (small.pointSizeF() > 0)
        small.setPointSizeF(small.pointSizeF() * 0.85);
    else
        small.setPixelSize(qMax(1, small.pixelSize() * 85 / 100));
    m_detailLabel->setFont(small);
    // A long archive or component name is cut, never wrapped out of the fixed window.
    m_detailLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_detailLabel->setVisible(false);
    // An empty range makes the bar a busy indicator until the run reports a maximum.
    m_progressBar->setRange(0, 0);
    m_progressBar->setTextVisible(false);
    m_closeButton->setVisible(false);
    m_abortButton->setVisible(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(14);
    layout->addWidget(m_statusLabel);
    layout->addWidget(m_detailLabel);
    layout->addWidget(m_progressBar);
    layout->addWidget(m_closeButton, 0, Qt::AlignRight);
    layout->addWidget(m_abortButton, 0, Qt::AlignRight);

    connect(m_run, &UpdateRun::statusChanged, m_statusLabel, &QLabel::setText);
    connect(m_run, &UpdateRun::detailChanged, this, [this](const QString &text) { showDetail(text); });
    connect(m_run, &UpdateRun::progressChanged, this,
            [this](int value, int maximum) { showProgress(value, maximum); });
    connect(m_run, &UpdateRun::finished, this, [this](bool success) { showOutcome(success); });
    connect(m_run, &UpdateRun::backgroundChanged, this,
            [this](bool background) { setVisible(!background); });
    // Direct: the run goes on only once the user has dismissed the message.
    connect(m_run, &UpdateRun::messageRequested, this,
            [this](UpdateRun::Message kind, const QString &title, const QString &text) {
                showMessage(kind, title, text);
            },
            Qt::DirectConnection);
    connect(m_closeButton, &QAbstractButton::clicked, this, &QDialog::accept);
    connect(m_run, &UpdateRun::toolLooksHung, m_abortButton, &QWidget::setVisible);
    connect(m_abortButton, &QAbstractButton::clicked, this, [this] {
        m_abortButton->setVisible(false);
        m_run->abort();
    });

    // Started after every connection is made, so that no signal emitted during the start is lost.
    m_run->start();
}

// The run goes first: it may still wait for work on a worker thread, with the window gone.
UpdateDialog::~UpdateDialog()
{
    hide();
    // Deleting the run here takes it off the dialog's list of children, so QObject does not delete
    // it again.
    delete m_run;
}

void UpdateDialog::closeEvent(QCloseEvent *event)
{
    if (m_run->isReported())
        QDialog::closeEvent(event);
    else
        event->ignore();
}

// Escape arrives here without a close event, so the same condition is checked as in closeEvent().
void UpdateDialog::reject()
{
    if (m_run->isReported())
        QDialog::reject();
}

void UpdateDialog::terminate()
{
    m_run->terminate();
}

void UpdateDialog::showProgress(int value, int maximum)
{
    // The range comes first because QProgressBar ignores a value outside its current one: going
    // from 0..10 to 0..100, a value of 50 set first would be dropped.
    m_progressBar->setRange(0, maximum);
    m_progressBar->setValue(value);
}

void UpdateDialog::showDetail(const QString &text)
{
    m_detailLabel->setText(text);
    m_detailLabel->setVisible(!text.isEmpty());
}

void UpdateDialog::showOutcome(bool success)
{
    // The delayed close still passes through closeEvent(). After a failure the window stays until
    // the user closes it.
    if (success)
        QTimer::singleShot(CloseDelayMs, this, &QWidget::close);
    else
        m_closeButton->setVisible(true);
}

void UpdateDialog::showMessage(UpdateRun::Message kind, const QString &title, const QString &text)
{
    // Both boxes are modal and return only when dismissed, which is what holds the run at its
    // signal.
    if (kind == UpdateRun::Message::Critical)
        QMessageBox::critical(this, title, text, QMessageBox::Ok, QMessageBox::NoButton);
    else
        QMessageBox::warning(this, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}
