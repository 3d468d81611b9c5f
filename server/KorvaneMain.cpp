// The program's entry: hands the command line after the program name, its
// arguments joined by blanks, to the application object.
#include <string>

#include "ServerApp.h"

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; i++) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    theApp.m_lpCmdLine = commandLine.c_str();
    theApp.InitInstance();
    return theApp.m_exitCode;
}
