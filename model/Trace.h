// Trace helpers of the statistics library.
//
// RT_TRACE(level, format, ...) writes one line through the host trace client
// with module 16, formatting the text only when the level is wanted. Formats
// with %d take int: cast long values.
#ifndef RTSTAT_MODEL_TRACE_H
#define RTSTAT_MODEL_TRACE_H

#include "host/FMResult.h"
#include "host/TraceClient.h"

#define RT_TRACE(level, ...)                                                          \
  do {                                                                                \
    ::quilmcommon::TraceClient* rtTraceClient_ = ::quilmcommon::TraceClient::Instance(); \
    if (rtTraceClient_->checkValid((level), ::quilmfm::FM_TRACE_MODULE)) {           \
      rtTraceClient_->trace((level), ::quilmfm::FM_TRACE_MODULE,                     \
                            rtTraceClient_->setBody(__VA_ARGS__));                    \
    }                                                                                 \
  } while (0)

// Function-entry guard naming "Class::method".
#define RT_FUNC_TRACE(name) \
  ::quilmcommon::FuncTraceWrapper rtFuncTrace_(::quilmfm::FM_TRACE_MODULE, name)

#endif
