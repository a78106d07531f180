/*
 * Puts every reference host singleton back to its start state in one call: level table, splitter,
 * alarm table, service flags, counters, event channel, plug-in manager, trace client and clock, in
 * that order.
 */
#include "host/ReferenceHost.h"

#include "host/Clock.h"
#include "host/CurAlmMgr.h"
#include "host/EventBase.h"
#include "host/HostServices.h"
#include "host/TraceClient.h"

namespace quilmhost {

void resetReferenceHost() {
  quilmfm::CRecStringMap::Instance()->setAlmLevelCount(4);
  quilmfm::CQuilmSettingOP::instance()->setFDNSplitter('.');

  quilmfm::CurAlmMgr* table = quilmfm::CurAlmMgr::instance("tbl_cur_alm");
  table->clear();
  table->clearLinkData();
  table->setBoardDataHook(nullptr);
  table->resetCalls();

  quilmfm::CFMServiceFlag::instance()->setServiceStatus(0);
  quilmfm::CFMServiceFlag::instance()->setInitCnt(0);
  resetCounters();

  quilmem::EventChannel::instance()->reset();
  quilmfm::PluginManager::Instance()->reset();

  quilmcommon::TraceClient* trace = quilmcommon::TraceClient::Instance();
  // Threshold 6 lies above the error level 5, so checkValid rejects every line.
  trace->setThreshold(6);
  trace->setSink(nullptr);
  trace->setFunctionTracing(false);
  trace->setTiming(false);

  quilmcommon::Clock::install(nullptr);
}

}  // namespace quilmhost
