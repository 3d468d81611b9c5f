// The entry of a program built on the class library: its CWinApp runs.
#include <afxwin.h>

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
