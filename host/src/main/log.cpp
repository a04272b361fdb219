/*
 * Defines both log categories with critical as their default threshold.
 */
#include "main/log.hpp"

Q_LOGGING_CATEGORY(lcHost, "dropwave.host", QtCriticalMsg)
Q_LOGGING_CATEGORY(lcLan, "dropwave.lan", QtCriticalMsg)
