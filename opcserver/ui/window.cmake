# The main window, its views, splash and tray (library loomcan_opc_window) and their tests.
