// gateway/sink/GatewayNodes.h - the gateway's metabase nodes: names, class, property, paths
//
// Everything an administrator sets for the gateway on one SMTP virtual server lives in
// the metabase, one node of class "IIsSmtpDomain" per setting under that server, the
// value a string in the node's "RouteUserName" property. The configuration tools write
// the nodes and a new change stamp after every save; the sink reads the stamp at every
// message and every setting only when the stamp changed. The daily statistics nodes
// live beside them. The binding program links these names too, so that each is
// spelled once.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char kGatewayNodeClass[] = "IIsSmtpDomain";
inline constexpr const char kGatewayValueProperty[] = "RouteUserName";
inline constexpr const char kSmtpServerClass[] = "IIsSmtpServer";
inline constexpr const char kServerCommentProperty[] = "ServerComment";

inline constexpr const char kNodeExtensionsInbound[] = "qarvExtensionsNotToBeCompressedInbound";
inline constexpr const char kNodeExtensionsOutbound[] = "qarvExtensionsNotToBeCompressedOutbound";
inline constexpr const char kNodeMinSizeInbound[] = "qarvMinSizeToBeCompressedInbound";
inline constexpr const char kNodeMinSizeOutbound[] = "qarvMinSizeToBeCompressedOutbound";
inline constexpr const char kNodeDefaultModeInbound[] = "qarvDefaultModeInbound";
inline constexpr const char kNodeDefaultModeOutbound[] = "qarvDefaultModeOutbound";
inline constexpr const char kNodeMixedModeInbound[] = "qarvMixedModeInbound";
inline constexpr const char kNodeMixedModeOutbound[] = "qarvMixedModeOutbound";
inline constexpr const char kNodeRulesInbound[] = "qarvDestinationDomainsListInbound";
inline constexpr const char kNodeRulesOutbound[] = "qarvDestinationDomainsListOutbound";
inline constexpr const char kNodeUSN[] = "qarvUSN";
inline constexpr const char kNodeProcessingInbound[] = "qarvMessageProcessingInbound";
inline constexpr const char kNodeProcessingOutbound[] = "qarvMessageProcessingOutbound";
inline constexpr const char kNodeInternalDomains[] = "qarvInternalDomainsList";
inline constexpr const char kNodeBindingGUID[] = "qarvBindingGUID";

// Daily statistics nodes: this prefix and the date as "%y%m%d".
inline constexpr const char kStatisticsNodePrefix[] = "QarvStatistics";

// The stamp the sink holds before its first read; the tools never write it.
inline constexpr const char kInitialUSN[] = "InitialUSN";

// "IIS:\\<machine>\SmtpSvc" and "IIS:\\<machine>\SmtpSvc\<instance>[\<node>]".
std::string SmtpServicePath(std::string_view machine);
std::string InstancePath(std::string_view machine, std::string_view instance);
std::string NodePath(std::string_view machine, std::string_view instance, std::string_view node);

// True for a non-empty instance number of decimal digits only (at most 9, so that it
// converts to a LONG).
bool IsValidInstanceNumber(std::string_view instance);
