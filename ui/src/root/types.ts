// Shapes the root holds for screens of other concerns.

/** The last `wireguard_stats` answer, as far as the root keeps it. */
export interface WgTransferStatsLike {
  rx_bytes: number;
  tx_bytes: number;
  last_handshake_sec: number;
  [key: string]: unknown;
}
