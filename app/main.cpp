// velmora-editor: the connection editor. Edits the connections of the hive given by
// --registry FILE, else $KVO_REGISTRY, else the machine-wide hive.

#include <CLI/CLI.hpp>

#include <QApplication>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "ConnEditorApp.h"
#include "KvoCliStl/KvoProcess.h"
#include "KvoCliStl/qt/RdmLoginQtView.h"
#include "platform/Registry.h"
#include "platform/qt/QtDialogKit.h"
#include "qt/ConnEditorQtView.h"

namespace {

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Qt aborts when it cannot reach a display; say plainly what is missing instead.
bool DisplayAvailable(int argc, char** argv)
{
    if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App cli("velmora-editor: edits the named connections of the database client.");
    cli.footer("The hive is the file given by --registry FILE, else $KVO_REGISTRY, else /etc/kvo/hklm.reg.\n"
               "Qt's own options (-platform NAME, ...) are passed on.");
    std::string registryFile;
    cli.add_option("--registry", registryFile, "the registry hive file (.reg) to edit")->type_name("FILE");
    cli.set_version_flag("--version", VELMORA_VERSION);
    cli.allow_extras();
    CLI11_PARSE(cli, argc, argv);

    if (!DisplayAvailable(argc, argv)) {
        std::cerr << "velmora-editor: no display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n"
                     "Run it in a desktop session, or without a screen under a virtual one:\n"
                     "  xvfb-run -a "
                  << argv[0] << (registryFile.empty() ? "" : " --registry " + registryFile) << '\n';
        return 1;
    }

    // The application object first, then the process-wide objects; they go in reverse.
    QApplication app(argc, argv);
    KvoProcess process;

    if (!registryFile.empty())
        kvoplatform::SetDefaultRegistry(std::make_shared<kvoplatform::FileRegistry>(registryFile));
    InstallQtDialogKit();
    // The log-in dialog of the connection test.
    rdmlogin::InstallQtLoginView();

    conneditor::ConnEditorQtView view;
    if (DlgIcon* icon = view.LoadProgramIcon(conneditor::kIconId))
        QApplication::setWindowIcon(*reinterpret_cast<QIcon*>(icon));
    conneditor::ConnEditorApp editor(view);
    (void)editor.InitInstance();
    return 0;
}
