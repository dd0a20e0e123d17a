#ifndef UPDATE_DIALOG_H
#define UPDATE_DIALOG_H

#include "update_run.h"

#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QProgressBar;
class QPushButton;

// The updater's only window: it shows what the run reports, shows the message boxes the run asks
// for, and stays open until the run has reported its outcome.
//
// No Q_OBJECT on purpose: tr() is QDialog::tr, so the window's texts share the "QDialog" context.
class UpdateDialog : public QDialog
{
public:
    UpdateDialog(QString maintenanceTool, QString repository, QString application,
                 QString workingDirectory, QString handoffFile, QStringList applicationArguments,
                 QString expectedVersion, QWidget *parent = nullptr);
    ~UpdateDialog() override;

    void reject() override;

    // Ends the run because the updater is asked to end; see UpdateRun::terminate.
    void terminate();

    UpdateRun *run() const { return m_run; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void showProgress(int value, int maximum);
    void showDetail(const QString &text);
    void showOutcome(bool success);
    void showMessage(UpdateRun::Message kind, const QString &title, const QString &text);

    UpdateRun *m_run;
    QLabel *m_statusLabel;
    QLabel *m_detailLabel;
    QProgressBar *m_progressBar;
    QPushButton *m_closeButton;
    // Offered while the maintenance tool looks hung.
    QPushButton *m_abortButton;

    friend class tst_UpdateDialog;
    friend class tst_UpdateRun;
    friend class tst_UpdateWorkflow;
};

#endif // UPDATE_DIALOG_H
