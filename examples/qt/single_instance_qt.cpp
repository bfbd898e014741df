// A single-instance Qt 6 application in C++.
//
// The first launch becomes the primary instance and opens a window that
// lists every argument later launches hand to it; its title counts them
// ("Lonekeep Qt example: 3 received"), so no other process knows it. A later
// launch forwards its command-line arguments to the first one, asks it to
// present its window (LK_activate_primary), and quits with status 0.
// Requests reach the window on Qt's own thread: a QSocketNotifier watches
// Lonekeep's dispatch descriptor. The first launch answers the activation
// request (LK_ACTIVATION_HANDLE) by presenting its window with the launch
// token it carries, since on desktops that let nobody else raise a window
// the application's own request with that token is the one that works; and
// it answers with the window's title, by which the later launch has the
// desktop raise it where the application's own request is not enough.
//
//   ./single_instance_qt &                   first launch: the window
//   ./single_instance_qt notes.txt todo.txt  later launch: forwards, quits
//
// A note typed into the field under the list joins it when Return is
// pressed: the field holds the keyboard, and Qt gives the focus back to it
// whenever the window is activated again.
//
// For scripts and tests: --print writes "window: shown" once the window is
// on screen, "received: TEXT" for each argument, read back from the list in
// the window, "typed: TEXT" for each note, and "presented" (or "presented with token TOKEN") when an
// activation request has presented the window; --quit-after N closes the
// window after N requests, --timeout SECONDS after that long. Arguments that
// begin with "-" go after "--".
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <Lonekeep.h>

namespace {

const char* const kTitle = "Lonekeep Qt example";
const char* const kHandle = "argument";
// How long a later launch waits for the first one to present its window.
constexpr int kActivationWaitMs = 3000;

struct Options {
    bool print = false;
    int quit_after = 0;
    double timeout_s = 0;
    std::vector<std::string> arguments;
};

Options g_options;

// One instance per user: the uid in the name keeps two users' lock files and
// queues apart. LONEKEEP_EXAMPLE_NAME picks another name, so several copies
// (or tests) can run side by side.
std::string app_name() {
    const char* chosen = std::getenv("LONEKEEP_EXAMPLE_NAME");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    return "org.example.lonekeep-qt-" + std::to_string(::getuid());
}

bool parse_options(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--print") {
            options.print = true;
        } else if (arg == "--quit-after" && i + 1 < argc) {
            options.quit_after = std::atoi(argv[++i]);
        } else if (arg == "--timeout" && i + 1 < argc) {
            options.timeout_s = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--print] [--quit-after N] [--timeout SECONDS] [--] [ARGUMENT...]\n",
                         argv[0]);
            return false;
        }
    }
    for (; i < argc; ++i) options.arguments.emplace_back(argv[i]);
    return true;
}

// Runs in a later launch, inside LK_init, just before the process exits.
void forward_arguments() {
    for (const std::string& argument : g_options.arguments) {
        const std::wstring text = QString::fromUtf8(argument.c_str()).toStdWString();
        IPCMsgData request{kHandle, text.c_str()};
        LK_send_msg_request(&request);
    }
    const int outcome = LK_activate_primary(kActivationWaitMs);
    std::printf("secondary: forwarded %zu argument(s) to the running instance\n", g_options.arguments.size());
    if (outcome != 1) {
        std::fprintf(stderr,
                     "secondary: the running instance did not take the request to present its window (outcome %d)\n",
                     outcome);
    }
}

// The first launch's window. Only Qt's thread touches it: Lonekeep runs
// on_argument inside LK_dispatch_pending, called from the QSocketNotifier.
class RequestWindow : public QWidget {
public:
    explicit RequestWindow(const Options& options) : options_(options) {
        setWindowTitle(kTitle);
        resize(480, 300);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(QString("First launch (pid %1).\nLaunch the program again with arguments: "
                                             "they appear below.")
                                         .arg(LK_get_process_id())));
        list_ = new QListWidget;
        layout->addWidget(list_);
        note_ = new QLineEdit;
        connect(note_, &QLineEdit::returnPressed, this, &RequestWindow::add_note);
        layout->addWidget(note_);
        // The focus widget of the window: activating the window again gives
        // the keyboard back to it.
        note_->setFocus();
        auto* close_button = new QPushButton("Close");
        connect(close_button, &QPushButton::clicked, this, &QWidget::close);
        layout->addWidget(close_button);
    }

    // Brings the window to the front. Every path that shows the window goes
    // through here, so this is the one place to hand the desktop an
    // activation token: the launch token of the launch that asked, or empty.
    // Qt's Wayland backend reads XDG_ACTIVATION_TOKEN while the window asks
    // to be activated (activateWindow calls requestActivate).
    void present(const QString& token = QString()) {
        if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
        show();
        setWindowState(windowState() & ~Qt::WindowMinimized);
        raise();
        activateWindow();
        // The token was for this activation only: programs this one starts
        // later must not inherit it (under X11 nothing has used it).
        if (!token.isEmpty()) qunsetenv("XDG_ACTIVATION_TOKEN");
    }

    // A later launch's LK_activate_primary asks for this, with its launch
    // token (perhaps empty); the answer is the window's title.
    void present_on_request(const QString& token) {
        if (closed_) return;  // the window has closed meanwhile
        present(token);
        LK_reply(windowTitle().toStdWString().c_str());
        if (!options_.print) return;
        if (token.isEmpty())
            std::printf("presented\n");
        else
            std::printf("presented with token %s\n", token.toUtf8().constData());
    }

    void add_note() {
        list_->addItem(note_->text());
        list_->scrollToBottom();
        note_->clear();
        if (options_.print) std::printf("typed: %s\n", list_->item(list_->count() - 1)->text().toUtf8().constData());
    }

    void list_argument(const QString& text) {
        if (closed_) return;  // the rest of a batch after the window closed
        list_->addItem(text);
        list_->scrollToBottom();
        ++received_;
        setWindowTitle(QString("%1: %2 received").arg(kTitle).arg(received_));
        if (options_.print) {
            // Read back from the list, so the line shows what the window shows.
            std::printf("received: %s\n", list_->item(list_->count() - 1)->text().toUtf8().constData());
        }
        if (options_.quit_after > 0 && received_ >= options_.quit_after) close();
    }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (options_.print) std::printf("window: shown\n");
    }
    void closeEvent(QCloseEvent* event) override {
        closed_ = true;
        QWidget::closeEvent(event);
    }

private:
    const Options& options_;
    QListWidget* list_ = nullptr;
    QLineEdit* note_ = nullptr;
    int received_ = 0;
    bool closed_ = false;
};

// Lonekeep's callbacks are plain functions: they find the window here.
RequestWindow* g_window = nullptr;

// Runs on Qt's thread, inside LK_dispatch_pending.
void on_argument(const IPCMsgData* request) {
    if (g_window == nullptr) return;
    g_window->list_argument(QString::fromWCharArray(request->msg_data ? request->msg_data : L""));
}

// Runs on Qt's thread, inside LK_dispatch_pending.
void on_activation(const IPCMsgData* request) {
    if (g_window == nullptr) return;
    g_window->present_on_request(QString::fromWCharArray(request->msg_data ? request->msg_data : L""));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!parse_options(argc, argv, g_options)) return 2;

    // Blocked before any thread starts (Lonekeep's, Qt's), so that only the
    // signalfd below ever takes these signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // A later launch runs forward_arguments and exits here with status 0.
    LK_init(app_name().c_str(), forward_arguments, true);

    // From here on callbacks run only inside LK_dispatch_pending, on this
    // thread: requests that come before the window exists wait for it.
    const int dispatch_fd = LK_get_dispatch_fd();
    static IPCMsg argument_msg;
    LK_create_IPCMsg(&argument_msg, kHandle, on_argument);
    LK_register_msg(&argument_msg);
    static IPCMsg activation_msg;
    LK_create_IPCMsg(&activation_msg, LK_ACTIVATION_HANDLE, on_activation);
    LK_register_msg(&activation_msg);

    int stop_status = 0;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(true);
        RequestWindow window(g_options);
        g_window = &window;

        QSocketNotifier dispatch_notifier(dispatch_fd, QSocketNotifier::Read);
        QObject::connect(&dispatch_notifier, &QSocketNotifier::activated, [&dispatch_notifier] {
            LK_dispatch_pending();
            // A callback may have released Lonekeep, which closed the descriptor.
            if (LK_get_dispatch_fd() == -1) dispatch_notifier.setEnabled(false);
        });

        const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
        QSocketNotifier signal_notifier(signal_fd, QSocketNotifier::Read);
        QObject::connect(&signal_notifier, &QSocketNotifier::activated, [&window, signal_fd] {
            signalfd_siginfo info;
            while (::read(signal_fd, &info, sizeof info) > 0) {
            }
            window.close();
        });

        if (g_options.timeout_s > 0) {
            QTimer::singleShot(static_cast<int>(g_options.timeout_s * 1000), &window, &QWidget::close);
        }
        window.present();
        std::printf("primary: waiting for requests (pid %d)\n", LK_get_process_id());
        stop_status = app.exec();

        // The notifier goes before LK_release closes the descriptor.
        dispatch_notifier.setEnabled(false);
        g_window = nullptr;
        ::close(signal_fd);
    }
    // Removes the lock file and the queue, so the next launch is primary.
    LK_release();
    std::printf("primary: stopped\n");
    return stop_status;
}
