# Read by cpack for every package. Each Debian package's synopsis is the first line of its
# component's description: without this CPack would put the project's summary in front of
# every one, so that all packages shared one synopsis.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
