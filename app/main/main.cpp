// The program's entry: the application object is theApp (app/App.cpp).
#include "afxwin.h"

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
