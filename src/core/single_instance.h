#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

// One tool per user. The first start holds a lock in the user's runtime folder
// and listens on a local socket beside it; a later start finds the lock held,
// asks the first over that socket to bring its window to the front, and ends.
// The socket is a file, so a start in another network namespace finds it too.
class SingleInstance final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SingleInstance)

public:
    enum class Role {
        // This process is the one: carry on.
        First,
        // Another one runs and was asked to come to the front.
        Another,
        // Another one holds the lock but did not answer within the wait.
        Unanswered,
    };

    // `folder` holds tessaro.lock and tessaro.socket; by default the user's
    // runtime folder ($XDG_RUNTIME_DIR).
    explicit SingleInstance(const QString &folder = defaultFolder(), QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultFolder();

    // Takes the lock, or else asks its holder, waiting up to `waitMs` for the
    // holder's socket (it may be starting up itself). A folder where no lock
    // can be made gives First with problem() set: the tool runs unguarded.
    Role claim(int waitMs = 5000);
    // Why this process is not guarded, or why the holder did not answer.
    QString problem() const { return m_problem; }
    QString socketPath() const;

signals:
    // A later start asked for the window.
    void activationRequested();

private:
    void listen();
    bool askHolder(int waitMs);

    QString m_folder;
    QLockFile m_lock;
    std::unique_ptr<QLocalServer> m_server;
    QString m_problem;
};
