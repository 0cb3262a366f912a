'use strict';

// The native core's texts the page can show in the player's language: command
// results and errors (Portuguese, as the core writes them) and the store's
// failures (English). Each pattern takes the whole text; its groups are the
// arguments of the key's text in TRANSLATIONS, in order. The parts a lower
// layer appends (a system's or the HTTP client's own account of a failure)
// are passed on as they came. A text no pattern takes is shown as it came.
const NATIVE_TEXTS = [
  ['native_connection_failed', /^Falha de conexão em (\S+): (.*)$/s],
  ['native_manifest_refused', /^Servidor recusou o manifesto \(HTTP (.*)\)\.$/s],
  ['native_manifest_unreadable', /^Falha ao processar manifesto: (.*)$/s],
  ['native_update_failed', /^Falha ao atualizar (\d+) de (\d+) arquivo\(s\)\.$/],
  ['native_disk_full', /^Espaço em disco insuficiente: faltam (.+) para baixar as atualizações\.$/],
  ['native_background_failed', /^Erro em background: (.*)$/s],
  [
    'native_client_not_found',
    /^O executável não foi encontrado nas pastas do jogo\. Procuramos em 'system-en', 'system' e na raiz\.$/,
  ],
  ['native_start_failed', /^Erro ao executar L2\.exe: (.*) \(Código: ([^()]*)\)$/s],
  ['native_elevation_failed', /^Falha ao elevar privilégios: (.*)$/s],
  ['native_store_protect_failed', /^Failed to protect store\. (.*)$/s],
  ['native_store_serialize_failed', /^Failed to serialize store\. (.*)$/s],
];

/** The key and arguments of a native text the page knows, or null. */
function recogniseNativeText(text) {
  for (const [key, pattern] of NATIVE_TEXTS) {
    const match = pattern.exec(text);
    if (match) return { key, args: match.slice(1) };
  }
  return null;
}
