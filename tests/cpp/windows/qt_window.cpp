// Test fixture, not an example: a native Qt 6 window titled argv[1] that
// reports on stdout when the compositor makes it active or inactive
// ("active", "inactive"). The desktop tests raise it from another process.
#include <QGuiApplication>
#include <QRasterWindow>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: lk_qt_window TITLE\n");
        return 2;
    }
    QRasterWindow window;
    window.setTitle(QString::fromUtf8(argv[1]));
    window.resize(320, 200);
    QObject::connect(&window, &QWindow::activeChanged, [&window] {
        std::printf("%s\n", window.isActive() ? "active" : "inactive");
        std::fflush(stdout);
    });
    window.show();
    std::printf("shown\n");
    std::fflush(stdout);
    return app.exec();
}
