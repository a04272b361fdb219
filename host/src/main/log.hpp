#pragma once
// The host's log categories. Quiet by default: only critical messages show unless the run is
// verbose (--verbose, DROPWAVE_VERBOSE=1) or QT_LOGGING_RULES turns a category on, for example
// QT_LOGGING_RULES="dropwave.lan.debug=true".
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)  // "dropwave.host": window, page, downloads
Q_DECLARE_LOGGING_CATEGORY(lcLan)   // "dropwave.lan": sharing, discovery, the embedded server
