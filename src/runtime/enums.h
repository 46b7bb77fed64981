// The service's reflected enumerations: module ids, events, login and link states, push kinds,
// posture and policy names, each with its entry names available at run time.
#pragma once

#include "runtime/reflected_enum.h"

namespace core {

ORVANE_REFLECTED_ENUM(ModuleType, None, Logger, Push, Server, Tap, LinkManager, UI, Core,
                      ConnectionHistory, Dns, VersionUpdater);

ORVANE_REFLECTED_ENUM(EventType, None, LinkDown, LinkUp, Discovery, LinkUpdate, LinkDisconnect,
                      LinkFailed, Login, Logout, Blocked, Suspend, Resume, TurnTestResults,
                      BlockedNotAlive, BlockedNoV2lan, BlockedRule, BlockedContext,
                      BlockedRuleContext);

ORVANE_REFLECTED_ENUM(LoginState, LoggedOut, LoginProgress, LoggedIn, LogoutProgress, TokenExpired);

// Link set-up states: A_ on the initiating side, B_ on the responding side, C_ on both.
ORVANE_REFLECTED_ENUM(LinkState, INVALID = 0, A_DISCOVERY = 0xA1, A_CREATE_LINK = 0xA2,
                      A_SEND_REQ = 0xA3, B_CREATE_LINK = 0xB1, B_SEND_IFO = 0xB2,
                      C_CONNECTING = 0xC0, C_CONNECTED = 0xC1, C_DISCONNECTED = 0xC2);

ORVANE_REFLECTED_ENUM(BlockReason, blocked, unavailable, nov2lan, byrule, bycontext, byrulecontext);

// Codes of the ICMP destination-unreachable reply sent back for a blocked packet.
ORVANE_REFLECTED_ENUM(IcmpUnreachableCode, DestinationHostUnreachable = 1,
                      DestinationPortUnreachable = 3, SourceRouteFailed = 5,
                      DestinationHostUnknown = 7, HostAdministrativelyProhibited = 10);

}  // namespace core

// Kind of a push message; the lower-case entries are the texts the controller sends.
ORVANE_REFLECTED_ENUM(PushType, UNKNOWN, SIP, LINK_ERROR, devices, orgs, v2lans, dnsv2lans, users);

// Antivirus product ids of the posture policy; the spelling is the policy's own.
ORVANE_REFLECTED_ENUM(AntivirusType, any, windefender, sophos, opswat, carbonblack, hysolate,
                      cybereeason);

ORVANE_REFLECTED_ENUM(RecurrenceType, NONE, DAYS, WEEKS, MONTHS, YEARS, WEEKDAYS);

ORVANE_REFLECTED_ENUM(RecurrenceWeekDays, SUNDAY, MONDAY, TUESDAY, WEDNESDAY, THURSDAY, FRIDAY,
                      SATURDAY);
