#pragma once

// The process-wide objects of a program that uses the class library, built in one fixed
// order and destroyed in the reverse one. A program creates one KvoProcess right after its
// application object and keeps it until the application object is about to go:
//
//     QApplication app(argc, argv);   // the application object, first of all
//     KvoProcess process;             // dates, shared empty dictionary, client library
//     ...                             // run the program
//                                     // ~KvoProcess releases the client library first
//
// Only one KvoProcess exists at a time.

#include "platform/DynLib.h"

class KvoProcess {
public:
    // Builds the process-wide objects; the client library is looked for as
    // InitFunctionLoader() does ($KVODBCLI, the program's folder, the loader's path).
    KvoProcess();
    // The same with another loader and value of $KVODBCLI (null: not set), for tests.
    KvoProcess(DynLibLoader& dynlib, const char* clientLibraryEnv);
    // Releases the client library before anything else goes.
    ~KvoProcess();
    KvoProcess(const KvoProcess&) = delete;
    KvoProcess& operator=(const KvoProcess&) = delete;

    // Whether a client library was loaded. A missing library is no error here: the first
    // call that needs one of its entries reports it.
    [[nodiscard]] bool ClientLibraryLoaded() const { return clientLibraryLoaded_; }
    // The KvoProcess that exists, or null.
    [[nodiscard]] static KvoProcess* Current();

private:
    void Build(DynLibLoader* dynlib, const char* clientLibraryEnv);

    bool clientLibraryLoaded_ = false;
};
