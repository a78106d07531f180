// rtstat-soak's driver: seeded random host operations applied to the library
// (through the reference host, as a server drives it) and to the model of
// Model.h, with everything the two hold and answer compared after every step.
//
// Threads: the driver runs on the caller's thread; the library's publishing
// thread runs on a manual clock, one cycle per "cycle" step, and is always
// back in its pause when a step ends, so every step is deterministic.
#ifndef RTSTAT_SOAK_SOAK_H
#define RTSTAT_SOAK_SOAK_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ManualClock.h"
#include "seeded/SeededRun.h"
#include "soak/Model.h"

namespace rtstat::soak {

// The first difference between library and model.
class Difference : public std::runtime_error {
 public:
  explicit Difference(const std::string& what) : std::runtime_error(what) {}
};

using Rng = seeded::Rng;

struct Options {
  uint64_t seed = 1;
  long ops = 10000;
  bool trace = false;  // format every trace line (into a counting sink)
  long logFrom = -1;   // print each step's op from this step on
};

class Soak {
 public:
  Soak(const Options& options, std::ostream& log);
  ~Soak();
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // Runs every step; throws Difference at the first disagreement.
  void run();

  long step() const { return m_step; }
  const std::string& op() const { return m_op; }
  // Steps per op name, cycles that published, restarts.
  std::string summary() const;

 private:
  struct Universe {
    std::vector<std::string> nes;
    std::map<std::string, std::vector<std::string>> objects;  // per NE
    std::vector<std::string> allObjects;
    std::vector<std::string> links;
    std::vector<std::string> odd;  // invalid, foreign or unknown FDNs
    long maxId = 50;
  };
  class Recorder;

  void oneStep();
  void runStepOp();
  void runPrestartOp();

  // Ops.
  void opPost();
  void opPostDelete();
  // Posts records to the process under opCode and serial, and to the model.
  void sendPost(unsigned int opCode, long serial, const std::vector<AlmRecord_t>& records);
  void opDeleteMO();
  void opSessionClean();
  void opStartBoard();
  void opEndBoard();
  void opGetBoard();
  void opRefresh();
  void opQuery();
  void opMaxLevels();
  void opPublishing();
  void opHostFaults();
  // The self-audit: whatever the history, it finds no drift, and as many
  // orphans as the model holds.
  void opAudit();
  void opRestart();
  void opStart();

  // Publishing thread.
  void startTask();
  void stopTask();
  void stopByServer();
  void cycle();

  // Random material.
  void newEpoch();
  void buildUniverse();
  AlmRecord_t freshAlarm(long listId);
  AlmRecord_t changedAlarm(const AlmRecord_t& last);
  std::string anyFdn();
  std::string pickNe();
  std::string pickObject(const std::string& ne);
  char pickLevel();
  std::string describe(const AlmRecord_t& r) const;

  // Checks.
  void expectPublication(const Publication& p);
  void expectNotify();
  void verify();
  void verifyPublications();
  void verifyNodes();
  void verifyBoards();
  void verifyStatusMap();
  void check(bool ok, const std::string& what);

  Options m_options;
  std::ostream& m_log;
  Rng m_rng;
  quilmcommon::ManualClock m_clock;
  std::unique_ptr<quilmcommon::ScopedClock> m_scopedClock;
  std::unique_ptr<Recorder> m_recorder;
  Model m_model;
  Universe m_universe;
  std::map<long, AlmRecord_t> m_lastSent;  // latest record built per list id
  std::set<std::string> m_boardNes;        // every NE a session named this epoch
  long m_lastTimestamp = 0;                // last timestamp getNEStatus returned
  int m_prestartLeft = 0;                  // steps to run before the next start
  bool m_started = false;

  struct ExpectedEvent {
    std::string type;
    int timeStamp = 0;
    std::vector<NEStatus_t> statuses;
    bool ordered = true;
  };
  std::vector<ExpectedEvent> m_expectedEvents;
  std::vector<std::vector<NEStatus_t>> m_expectedPlugins;
  std::vector<bool> m_expectedPluginOrdered;

  long m_step = 0;
  std::string m_op;
  std::string m_detail;
  std::map<std::string, long> m_opCounts;
  long m_publications = 0;
  long m_restarts = 0;
};

}  // namespace rtstat::soak

#endif
