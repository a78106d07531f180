// The soak's oracle: a plain model of the statistics, written from the rules
// the library follows and sharing none of its code. It keeps its own alarm
// status map, NE tree, link set, board holders, send-task state and a mirror
// of the reference host's alarm table, and answers every operation the soak
// drives with what the library must answer.
//
// The model favours obviousness over speed: keys instead of pointers, linear
// scans, whole copies. It is single-threaded.
#ifndef RTSTAT_SOAK_MODEL_H
#define RTSTAT_SOAK_MODEL_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/AlmRecord.h"
#include "host/FMRecords.h"

namespace rtstat::soak {

using quilmfm::AlmRecord_t;
using quilmfm::NEStatus_t;
using quilmfm::StatusAlm_t;

// What the host and the library hold outside any node.
struct Env {
  long hostLevels = 4;  // the host's level table
  long nodeLevels = 4;  // the level count the count nodes were built with
  char splitter = '.';
  int64_t now = 1000000000;  // the virtual clock, seconds

  // A node time stamp: the low 32 bits of the clock.
  int32_t stamp() const;
};

// One count node.
struct Node {
  std::string oid;
  std::vector<long> counts;
  long maxLevel = 0;
  int32_t timestamp = 0;
  bool maxLevelChanged = true;
  std::string parent;  // key of the parent node; empty: none
  char type = 0;
  bool deleted = false;
};

// A fresh counting node: zero counts for the node level count, flagged,
// stamped now.
Node makeNode(const Env& env, const std::string& oid, char type);

// --- the reference host's documented rules ---

// Non-empty, no leading splitter, no empty component.
bool fdnValid(const Env& env, const std::string& fdn);
// key equals fdn or lies below it.
bool fdnAtOrBelow(const Env& env, const std::string& fdn, const std::string& key);
// The object is the board or lies below it.
bool boardMatches(const Env& env, const std::string& board, const std::string& object);
// The status code of the confirm and restore flags.
long statusOf(long confirm, long restore);
// The statistics' record of a host alarm record.
StatusAlm_t statusRecord(const AlmRecord_t& record);

// How the reference host may rework the board records it returns (the soak
// installs the same transformation as the host's board data hook).
enum class BoardHook { None, Reverse, DropLast, DuplicateFirst, Resize, Scramble };
void applyBoardHook(BoardHook hook, std::list<quilmfm::boardStatInfo_t>& boards);

// --- statistics ---

// The NE tree: nodes by FDN, parents by key, the keys to report next.
class NeTree {
 public:
  std::map<std::string, Node> nodes;
  std::set<std::string> fresh;

  // The node an alarm is counted on, creating the chain to its NE; a node
  // made below a deleted node is deleted too.
  Node* find(const Env& env, const StatusAlm_t& alm);
  // Counts one alarm in (+1) or out (-1) on its node and every ancestor.
  // False when its node is deleted: nothing counted.
  bool count(const Env& env, const StatusAlm_t& alm, int delta);
  // Start-up load from the status map.
  void init(const Env& env, const std::map<long, StatusAlm_t>& alarms);
  // Removes a deleted object's counts from its ancestors and marks its
  // subtree. True when it held a count above zero.
  bool deleteMO(const Env& env, const std::string& oid);
  // Reports (out not null) and forgets the recorded nodes, dropping deleted
  // ones.
  void collect(std::vector<Node>* out);
  std::vector<Node> all(const Env& env, long& timestamp) const;
  std::vector<Node> like(const Env& env, const std::string& fdn, long& timestamp) const;
  const Node* get(const std::string& oid) const;
  std::vector<std::pair<std::string, long>> takeMaxLevels();
  void resetMaxLevel(const std::string& oid);
  void stamp(const Env& env, const std::string& oid);

 private:
  Node* chain(const Env& env, const std::string& child, const std::string& parent);
  Node& ensure(const Env& env, const std::string& key, char type);
  // Sets key's parent; the counts held at or below key move with it.
  void link(const Env& env, const std::string& key, const std::string& parent);
  bool reaches(const std::string& from, const std::string& target) const;
  void markDeleted(Node& node);
  void erase(const std::string& key);
};

// The link set.
class LinkSet {
 public:
  std::map<std::string, Node> nodes;
  std::set<std::string> fresh;

  // Start-up from the alarms of the status map, each with whether the link
  // holds its count (in: known before, out: now): a link that has a node
  // counts there what it does not hold yet; every other link of the alarms
  // or of the host's data is filed with the counts of its alarms.
  void init(const Env& env, const std::map<std::string, std::vector<long>>& data,
            std::vector<std::pair<const StatusAlm_t*, bool>>& alarms);
  // False when the link is deleted: nothing counted.
  bool count(const Env& env, const StatusAlm_t& alm, int delta);
  // True when the link held a count.
  bool deleteMO(const std::string& fdn);
  void collect(std::vector<Node>* out);
  std::vector<Node> all(const Env& env, long& timestamp) const;
  std::vector<Node> like(const Env& env, const std::string& fdn, long& timestamp) const;
  const Node* get(const std::string& oid) const;
};

// The reference host's current alarm table and the initial data it derives.
class HostTable {
 public:
  std::vector<AlmRecord_t> rows;  // in table order
  std::optional<std::map<std::string, std::vector<long>>> linkOverride;
  BoardHook boardHook = BoardHook::None;

  void set(const std::vector<AlmRecord_t>& alarms) { rows = alarms; }
  void add(const AlmRecord_t& alarm);
  void remove(long listId);
  bool has(long listId) const;
  std::map<std::string, std::vector<long>> linkData(const Env& env) const;
  void boardData(const Env& env, const std::string& ne, long levelCount,
                 std::list<quilmfm::boardStatInfo_t>& boards) const;
};

// The board holders of client sessions.
class Boards {
 public:
  struct Holder {
    long serial = 0;
    std::list<unsigned long> sessions;
    std::vector<Node> boards;
  };
  std::map<std::string, Holder> holders;
  long nextSerial = 0;

  void start(const Env& env, const HostTable& host, unsigned long session, const std::string& ne,
             const std::list<std::string>& boardFdns);
  void end(unsigned long session, const std::string& ne);
  void deleteMO(const std::string& fdn);
  void sessionClean(unsigned long session);
  void count(const Env& env, const StatusAlm_t& alm, long serial, int delta);
};

// What one publishing cycle sends.
struct Publication {
  int timeStamp = 0;
  std::vector<NEStatus_t> statuses;
  bool ordered = true;  // false: the order is the library's (by address)
  bool event = true;    // sent on the event channel
  bool plugin = true;   // handed to the plug-in manager
};

// The whole library as the host sees it.
class Model {
 public:
  Env env;
  HostTable host;
  std::map<long, StatusAlm_t> alarms;
  // Alarms whose count a statistic does not hold (a deletion took it out,
  // or it came while its node was deleted): bit 1 the NE tree, 2 the link.
  std::map<long, unsigned> orphans;
  NeTree ne;
  LinkSet link;
  Boards boards;
  bool inited = false;
  long initCount = 0;  // the host's shared init counter
  bool channelFails = false;
  bool pluginFails = false;

  struct Task {
    bool exists = false;
    bool statAll = false;
    std::list<std::string> oids;
    long eventTimeStamp = 1;
    bool busy = false;
  } task;

  // Start-up; notify is set when the start-up notification goes out.
  long initialize(bool& notify);
  void post(unsigned int opCode, long serial, const std::vector<AlmRecord_t>& records);
  void deleteMO(const std::string& fdn);
  void sessionClean(unsigned long session) { boards.sessionClean(session); }
  // The NE tree rebuilt from the whole list (deleted objects come back).
  void refresh();
  // The audit's repair: the tree's cells counted again where they stand,
  // orphans left out.
  void recount();
  // finalize: the statistics go; the status map and the initialised flag
  // stay.
  void finalizeStatistics();
  // finalize, then the query facade and the processing singleton destroyed.
  void shutdownStatistics();

  // The send task: created (forgetting pending changes), one cycle.
  void ensureTask();
  std::optional<Publication> cycle();

  // Queries, as the query facade answers them.
  long getNEStatus(std::vector<NEStatus_t>& out, long& timestamp) const;
  long getNEStatusbyfdn(long nodeType, const std::list<std::string>& fdns,
                        std::vector<NEStatus_t>& out) const;
  long getNEStatusbyLikefdn(const std::string& fdn, std::vector<NEStatus_t>& out,
                            long& timestamp) const;
  void getNewNEStatus(std::vector<NEStatus_t>& out);
  void clearNewNodesSet();
  long getNEAlarmInfo(const std::string& fdn, NEStatus_t& status) const;
  long getBoard(const std::string& ne, std::vector<std::pair<std::string, long>>& out) const;

  NEStatus_t convert(const Node& node, bool isLink) const;

 private:
  void countIn(const StatusAlm_t& alm, long serial);
  void countOut(const StatusAlm_t& alm, long serial);
  unsigned orphanOf(long listId) const;
  void setOrphan(long listId, unsigned bits);
  void update(const AlmRecord_t& record, long serial);
  void remove(const AlmRecord_t& record, long serial);
};

}  // namespace rtstat::soak

#endif
