'use strict';

// Velmora Launcher page script. The page reaches native code only through
// window.__VELMORA__ (injected by the shell before this script runs) and talks
// to the account web API directly with fetch.

const velmora = window.__VELMORA__ || {};
const appConfig = velmora.config || {};

function trimTrailingSlash(text) {
  return String(text || '').replace(/\/+$/, '');
}

const API_BASE_URL = trimTrailingSlash(appConfig.apiBase || 'http://127.0.0.1:8080');
const PORTAL_URL = trimTrailingSlash(appConfig.portalUrl || '');

// ---------------------------------------------------------------------------
// Catalogue
// ---------------------------------------------------------------------------

const GAMES_CONFIG = {
  lineage2_h5: { bgImage: './assets/fundo-l2.jpg', playable: true },
  sorrel_rework: { bgImage: './assets/fundo-sorrel.jpg', playable: true },
  velmora_rework_falcon: { bgImage: './assets/fundo-falcon.jpg', playable: false },
  archeage: { bgImage: './assets/fundo-archeage.jpg', playable: false },
};

const GAME_FOLDER_NAMES = {
  lineage2_h5: 'LineageII_HighFive',
  sorrel_rework: 'SorrelRework_MasterClass',
  velmora_rework_falcon: 'VelmoraRework_Falcon',
  archeage: 'ArcheAge_Velmora',
};
const FALLBACK_FOLDER_NAME = 'Velmora';

// Windows keeps its games under C:\Games; elsewhere the shell tells us the root.
function gameFolderUnderRoot(folderName) {
  if (appConfig.platform === 'windows' || !appConfig.defaultGameRoot) {
    const root = appConfig.platform === 'windows' && appConfig.defaultGameRoot
      ? String(appConfig.defaultGameRoot).replace(/[\\/]+$/, '')
      : 'C:\\Games';
    return root + '\\' + folderName;
  }
  return String(appConfig.defaultGameRoot).replace(/\/+$/, '') + '/' + folderName;
}

const DEFAULT_GAME_PATHS = {};
for (const [gameId, folderName] of Object.entries(GAME_FOLDER_NAMES)) {
  DEFAULT_GAME_PATHS[gameId] = gameFolderUnderRoot(folderName);
}
const FALLBACK_GAME_PATH = gameFolderUnderRoot(FALLBACK_FOLDER_NAME);

const GAME_PATH_KEY_PREFIX = 'velmora_path_';
const LAST_GAME_KEY = 'ultimoJogo';
const LANGUAGE_KEY = 'velmora_launcher_lang';
const SESSION_KEY = 'velmora_session';
const SESSION_STORE_FILE = 'secure_session.json';

const PROMPT_DELAY_MS = 400;
const AUTO_VERIFY_DELAY_MS = 800;
const PLAY_COOLDOWN_MS = 3000;
const OVERLAY_FADE_MS = 300;
const BALANCE_POLL_INTERVAL_MS = 5000;
const BALANCE_POLL_MAX_CHECKS = 120;

const BACKGROUND_SHADE =
  'radial-gradient(circle at 75% 30%, rgba(5,5,7,0.1) 0%, rgba(5,5,7,0.85) 75%, rgba(5,5,7,0.98) 100%)';

let jogoAtual = 'lineage2_h5';

// ---------------------------------------------------------------------------
// Translations
// ---------------------------------------------------------------------------

// Every text of the page's own, one table per language. Texts that come from
// the native core (patch progress, command results) or from the server are
// shown as they arrive and are not in here.
//
// A value is a text, where {0}, {1}... stand for the arguments it is given, or
// a list of parts for a text with markup: a text, LINE_BREAK, or { bold } (a
// bold run; { bold, highlight: true } is the green balance of the donation
// modal). digit_group is the separator between groups of three digits,
// decimal_mark the one before a fraction.
const LINE_BREAK = Object.freeze({ lineBreak: true });

const TRANSLATIONS = {
  pt: {
    top_home: 'Início',
    top_donate: 'Doar',
    top_support: 'Suporte',
    tab_overview: 'Visão Geral',
    tab_donate: '💎 Doações',
    tab_tickets: '🎫 Suporte / Tickets',
    btn_verify: 'Verificar Arquivos',
    btn_play: 'JOGAR',
    status_ready: 'Pronto para iniciar.',
    file_ready: 'Clique em JOGAR ou Verifique seus arquivos.',
    transfer_figures: '{0} de {1} · {2}/s',
    // Carried with the table's other keys; no element of the page receives these two.
    btn_soon: 'EM BREVE',
    btn_logout: 'Sair',
    digit_group: '.',
    decimal_mark: ',',

    loading: 'CARREGANDO VELMORA...',
    logo_alt: 'Logo Velmora',
    wallet_quill_title: 'Quill Coin (Eventos)',
    default_player_name: 'Guerreiro',
    menu_settings: 'Configurações',
    menu_logout: 'Sair da Conta',
    window_minimize: 'Minimizar',
    window_close: 'Fechar',

    auth_subtitle: 'Acesse sua Master Account',
    auth_email: 'E-mail',
    auth_email_placeholder: 'seu@email.com',
    auth_password: 'Senha',
    auth_submit: 'ENTRAR NO LAUNCHER',
    auth_no_account: 'Ainda não tem uma conta?',
    auth_sign_up: ['Acesse o ', { bold: 'Painel Web' }, ' pelo site para se cadastrar.'],
    auth_failed: 'Erro ao conectar ao servidor de autenticação.',

    sidebar_library: 'BIBLIOTECA',
    game_coming_soon: 'Em Breve',
    social_site: 'Site',
    social_site_title: 'Site Oficial',
    social_discord_title: 'Discord Oficial',

    overview_badge: 'SERVIDOR OFICIAL',
    overview_description: 'A batalha pelo controle de Aden começou. Prepare seus itens e junte-se à guerra de cercos.',
    news_loading: 'Carregando novidades...',
    news_none: 'Nenhuma novidade no momento.',

    game_folder_button: 'Configurar pasta do jogo',
    verify_running: 'Verificando integridade...',
    verify_failed: 'Falha na verificação.',
    folder_needed: 'Selecione um diretório para instalar o jogo.',
    folder_first_run: 'Selecione o local de instalação para começar.',
    folder_active: 'Pasta ativa: {0}',
    play_opening: 'ABRINDO...',
    play_no_account: 'Nenhuma conta do jogo foi vinculada a esta Master Account.',
    play_failed: 'Não foi possível abrir o jogo:\n\n{0}',

    game_settings_title: 'Configurações do Jogo',
    game_settings_text: 'Selecione onde o jogo está instalado no seu PC:',
    game_folder_label: 'Pasta do jogo',
    browse: 'Procurar...',
    cancel: 'Cancelar',
    save_changes: 'Salvar Alterações',
    folder_dialog_title: 'Selecione a pasta do Jogo',
    folder_dialog_failed: 'Erro ao abrir seletor:\n{0}',

    donate_title: 'Apoie o Servidor & Receba Velmora Coins',
    donate_subtitle:
      'Sua contribuição mantém o servidor online. Digite o valor que deseja contribuir e receba bônus exclusivos!',
    donate_amount_label: 'Valor da Contribuição (R$):',
    donate_you_receive: 'Você vai receber:',
    donate_coins: '{0} Coins',
    donate_bonus: '+{0}% BÔNUS APLICADO',
    donate_go: 'IR PARA PAGAMENTO SEGURO',
    donate_opening: 'ABRINDO AMBIENTE SEGURO...',
    donate_waiting: 'AGUARDANDO PAGAMENTO...',
    donate_footnote: 'O pagamento será processado em ambiente 100% seguro pelo Mercado Pago.',
    donate_signed_out: 'Você precisa estar logado para doar.',
    donate_invalid_amount: 'Por favor, insira um valor válido de no mínimo R$ 1,00.',
    donate_connect_failed: 'Falha ao conectar:\n{0}',
    donate_token_refused: 'Erro ao gerar acesso.',
    donation_done_title: 'Doação Confirmada!',
    donation_done_text: [
      'Seu pagamento foi aprovado e o bônus já foi calculado.',
      LINE_BREAK,
      'Seu saldo de Velmora Coins foi atualizado. Bom jogo!',
    ],
    donation_credited_text: [
      'Seu pagamento foi aprovado e o bônus já foi calculado.',
      LINE_BREAK,
      'Seu saldo foi atualizado para ',
      { bold: '{0}', highlight: true },
      ' Velmora Coins',
      '. Bom jogo!',
    ],
    continue: 'Continuar',

    tickets_title: 'Meus Chamados de Suporte',
    tickets_subtitle: 'Converse diretamente com a staff sem precisar sair do Launcher.',
    tickets_new: '+ NOVO TICKET',
    tickets_loading: 'Carregando chamados...',
    tickets_failed: 'Não foi possível buscar chamados.',
    tickets_none: 'Nenhum chamado aberto.',
    tickets_refused: 'Erro ao carregar chamados.',
    ticket_status_open: 'Aberto',
    ticket_status_answered: 'Respondido',
    ticket_status_closed: 'Resolvido',
    ticket_date_recent: 'Recente',
    ticket_modal_title: 'Abrir Chamado de Suporte',
    ticket_modal_text: 'Sua dúvida ou problema será enviado diretamente para a nossa staff:',
    ticket_title_label: 'Título do Chamado',
    ticket_title_placeholder: 'Ex: Problema com quest de Subclass',
    ticket_category_label: 'Categoria',
    category_bug: 'Reportar Bug / Problema Técnico',
    category_donate: 'Dúvida sobre Doação / Velmora Coins',
    category_account: 'Problema com Conta / Personagem',
    category_other: 'Outros Assuntos',
    ticket_message_label: 'Mensagem Detalhada',
    ticket_message_placeholder: 'Descreva com detalhes o que está acontecendo...',
    ticket_send: 'ENVIAR TICKET',
    ticket_created: 'Chamado aberto com sucesso! Ticket #{0}',
    ticket_create_failed: 'Falha ao abrir chamado:\n{0}',
    messages_loading: 'Carregando mensagens...',
    author_player: 'Jogador',
    reply_placeholder: 'Escreva sua resposta para a staff...',
    reply_label: 'Resposta',
    reply_send: 'ENVIAR',
    reply_failed: 'Não foi possível enviar a resposta:\n{0}',
    reply_refused: 'Erro ao responder.',

    launcher_settings_title: 'Configurações do Launcher',
    language_heading: 'Idioma / Language',
    language_text: 'Selecione o idioma da interface do Launcher:',
    maintenance_heading: 'Manutenção & Sessão',
    maintenance_text: 'Limpe o cache local caso esteja com problemas no Auto-Login.',
    clear_cache: '🗑️ Limpar Cache e Desconectar',
  },

  en: {
    top_home: 'Home',
    top_donate: 'Donate',
    top_support: 'Support',
    tab_overview: 'Overview',
    tab_donate: '💎 Donate',
    tab_tickets: '🎫 Support / Tickets',
    btn_verify: 'Verify Files',
    btn_play: 'PLAY',
    status_ready: 'Ready to launch.',
    file_ready: 'Click PLAY or verify your files.',
    transfer_figures: '{0} of {1} · {2}/s',
    // Carried with the table's other keys; no element of the page receives these two.
    btn_soon: 'COMING SOON',
    btn_logout: 'Logout',
    digit_group: ',',
    decimal_mark: '.',

    loading: 'LOADING VELMORA...',
    logo_alt: 'Velmora logo',
    wallet_quill_title: 'Quill Coin (Events)',
    default_player_name: 'Warrior',
    menu_settings: 'Settings',
    menu_logout: 'Sign Out',
    window_minimize: 'Minimize',
    window_close: 'Close',

    auth_subtitle: 'Sign in to your Master Account',
    auth_email: 'Email',
    auth_email_placeholder: 'you@email.com',
    auth_password: 'Password',
    auth_submit: 'SIGN IN TO THE LAUNCHER',
    auth_no_account: "Don't have an account yet?",
    auth_sign_up: ['Open the ', { bold: 'Web Panel' }, ' on the website to sign up.'],
    auth_failed: 'Could not connect to the sign-in server.',

    sidebar_library: 'LIBRARY',
    game_coming_soon: 'Coming Soon',
    social_site: 'Website',
    social_site_title: 'Official Website',
    social_discord_title: 'Official Discord',

    overview_badge: 'OFFICIAL SERVER',
    overview_description: 'The battle for control of Aden has begun. Gear up and join the siege war.',
    news_loading: 'Loading news...',
    news_none: 'No news at the moment.',

    game_folder_button: 'Set the game folder',
    verify_running: 'Checking integrity...',
    verify_failed: 'Verification failed.',
    folder_needed: 'Choose a folder to install the game.',
    folder_first_run: 'Choose where to install the game to begin.',
    folder_active: 'Active folder: {0}',
    play_opening: 'OPENING...',
    play_no_account: 'No game account is linked to this Master Account.',
    play_failed: 'The game could not be started:\n\n{0}',

    game_settings_title: 'Game Settings',
    game_settings_text: 'Choose where the game is installed on your PC:',
    game_folder_label: 'Game folder',
    browse: 'Browse...',
    cancel: 'Cancel',
    save_changes: 'Save Changes',
    folder_dialog_title: 'Choose the game folder',
    folder_dialog_failed: 'Could not open the folder picker:\n{0}',

    donate_title: 'Support the Server & Get Velmora Coins',
    donate_subtitle:
      'Your contribution keeps the server online. Enter the amount you want to contribute and get exclusive bonuses!',
    donate_amount_label: 'Contribution Amount (R$):',
    donate_you_receive: 'You will receive:',
    donate_coins: '{0} Coins',
    donate_bonus: '+{0}% BONUS APPLIED',
    donate_go: 'GO TO SECURE PAYMENT',
    donate_opening: 'OPENING SECURE CHECKOUT...',
    donate_waiting: 'WAITING FOR PAYMENT...',
    donate_footnote: 'Payment is processed in a 100% secure environment by Mercado Pago.',
    donate_signed_out: 'You need to be signed in to donate.',
    donate_invalid_amount: 'Please enter a valid amount of at least R$ 1.00.',
    donate_connect_failed: 'Could not connect:\n{0}',
    donate_token_refused: 'Could not create the access link.',
    donation_done_title: 'Donation Confirmed!',
    donation_done_text: [
      'Your payment was approved and the bonus has been calculated.',
      LINE_BREAK,
      'Your Velmora Coins balance has been updated. Have a good game!',
    ],
    donation_credited_text: [
      'Your payment was approved and the bonus has been calculated.',
      LINE_BREAK,
      'Your balance is now ',
      { bold: '{0}', highlight: true },
      ' Velmora Coins',
      '. Have a good game!',
    ],
    continue: 'Continue',

    tickets_title: 'My Support Tickets',
    tickets_subtitle: 'Talk to the staff directly without leaving the Launcher.',
    tickets_new: '+ NEW TICKET',
    tickets_loading: 'Loading tickets...',
    tickets_failed: 'Could not load your tickets.',
    tickets_none: 'No open tickets.',
    tickets_refused: 'Could not load tickets.',
    ticket_status_open: 'Open',
    ticket_status_answered: 'Answered',
    ticket_status_closed: 'Resolved',
    ticket_date_recent: 'Recent',
    ticket_modal_title: 'Open a Support Ticket',
    ticket_modal_text: 'Your question or problem goes straight to our staff:',
    ticket_title_label: 'Ticket Title',
    ticket_title_placeholder: 'E.g. Problem with the Subclass quest',
    ticket_category_label: 'Category',
    category_bug: 'Report a Bug / Technical Problem',
    category_donate: 'Donation / Velmora Coins Question',
    category_account: 'Account / Character Problem',
    category_other: 'Other Topics',
    ticket_message_label: 'Detailed Message',
    ticket_message_placeholder: 'Describe in detail what is happening...',
    ticket_send: 'SEND TICKET',
    ticket_created: 'Ticket opened! Ticket #{0}',
    ticket_create_failed: 'Could not open the ticket:\n{0}',
    messages_loading: 'Loading messages...',
    author_player: 'Player',
    reply_placeholder: 'Write your reply to the staff...',
    reply_label: 'Reply',
    reply_send: 'SEND',
    reply_failed: 'Could not send the reply:\n{0}',
    reply_refused: 'The reply was refused.',

    launcher_settings_title: 'Launcher Settings',
    language_heading: 'Language',
    language_text: "Choose the Launcher's interface language:",
    maintenance_heading: 'Maintenance & Session',
    maintenance_text: 'Clear the local cache if automatic sign-in gives you trouble.',
    clear_cache: '🗑️ Clear Cache and Sign Out',
  },

  es: {
    top_home: 'Inicio',
    top_donate: 'Donar',
    top_support: 'Soporte',
    tab_overview: 'Resumen',
    tab_donate: '💎 Donar',
    tab_tickets: '🎫 Soporte / Tickets',
    btn_verify: 'Verificar Archivos',
    btn_play: 'JUGAR',
    status_ready: 'Listo para iniciar.',
    file_ready: 'Haz clic en JUGAR o verifica tus archivos.',
    transfer_figures: '{0} de {1} · {2}/s',
    // Carried with the table's other keys; no element of the page receives these two.
    btn_soon: 'PRÓXIMAMENTE',
    btn_logout: 'Salir',
    digit_group: '.',
    decimal_mark: ',',

    loading: 'CARGANDO VELMORA...',
    logo_alt: 'Logo de Velmora',
    wallet_quill_title: 'Quill Coin (Eventos)',
    default_player_name: 'Guerrero',
    menu_settings: 'Configuración',
    menu_logout: 'Cerrar Sesión',
    window_minimize: 'Minimizar',
    window_close: 'Cerrar',

    auth_subtitle: 'Accede a tu Master Account',
    auth_email: 'Correo',
    auth_email_placeholder: 'tu@correo.com',
    auth_password: 'Contraseña',
    auth_submit: 'ENTRAR AL LAUNCHER',
    auth_no_account: '¿Todavía no tienes una cuenta?',
    auth_sign_up: ['Entra al ', { bold: 'Panel Web' }, ' en el sitio para registrarte.'],
    auth_failed: 'Error al conectar con el servidor de autenticación.',

    sidebar_library: 'BIBLIOTECA',
    game_coming_soon: 'Próximamente',
    social_site: 'Sitio',
    social_site_title: 'Sitio Oficial',
    social_discord_title: 'Discord Oficial',

    overview_badge: 'SERVIDOR OFICIAL',
    overview_description: 'La batalla por el control de Aden ha comenzado. Prepara tu equipo y únete a la guerra de asedios.',
    news_loading: 'Cargando novedades...',
    news_none: 'No hay novedades por ahora.',

    game_folder_button: 'Configurar la carpeta del juego',
    verify_running: 'Comprobando integridad...',
    verify_failed: 'Falló la verificación.',
    folder_needed: 'Elige una carpeta para instalar el juego.',
    folder_first_run: 'Elige dónde instalar el juego para empezar.',
    folder_active: 'Carpeta activa: {0}',
    play_opening: 'ABRIENDO...',
    play_no_account: 'Ninguna cuenta del juego está vinculada a esta Master Account.',
    play_failed: 'No se pudo abrir el juego:\n\n{0}',

    game_settings_title: 'Configuración del Juego',
    game_settings_text: 'Elige dónde está instalado el juego en tu PC:',
    game_folder_label: 'Carpeta del juego',
    browse: 'Examinar...',
    cancel: 'Cancelar',
    save_changes: 'Guardar Cambios',
    folder_dialog_title: 'Elige la carpeta del juego',
    folder_dialog_failed: 'Error al abrir el selector:\n{0}',

    donate_title: 'Apoya el Servidor y Recibe Velmora Coins',
    donate_subtitle:
      'Tu aporte mantiene el servidor en línea. Escribe el importe con el que deseas contribuir y recibe bonos exclusivos.',
    donate_amount_label: 'Importe del Aporte (R$):',
    donate_you_receive: 'Recibirás:',
    donate_coins: '{0} Coins',
    donate_bonus: '+{0}% DE BONO APLICADO',
    donate_go: 'IR AL PAGO SEGURO',
    donate_opening: 'ABRIENDO ENTORNO SEGURO...',
    donate_waiting: 'ESPERANDO EL PAGO...',
    donate_footnote: 'El pago se procesará en un entorno 100% seguro por Mercado Pago.',
    donate_signed_out: 'Debes iniciar sesión para donar.',
    donate_invalid_amount: 'Por favor, introduce un importe válido de al menos R$ 1,00.',
    donate_connect_failed: 'Error al conectar:\n{0}',
    donate_token_refused: 'Error al generar el acceso.',
    donation_done_title: '¡Donación Confirmada!',
    donation_done_text: [
      'Tu pago fue aprobado y el bono ya fue calculado.',
      LINE_BREAK,
      'Tu saldo de Velmora Coins fue actualizado. ¡Buen juego!',
    ],
    donation_credited_text: [
      'Tu pago fue aprobado y el bono ya fue calculado.',
      LINE_BREAK,
      'Tu saldo se actualizó a ',
      { bold: '{0}', highlight: true },
      ' Velmora Coins',
      '. ¡Buen juego!',
    ],
    continue: 'Continuar',

    tickets_title: 'Mis Tickets de Soporte',
    tickets_subtitle: 'Habla directamente con el staff sin salir del Launcher.',
    tickets_new: '+ NUEVO TICKET',
    tickets_loading: 'Cargando tickets...',
    tickets_failed: 'No se pudieron obtener los tickets.',
    tickets_none: 'Ningún ticket abierto.',
    tickets_refused: 'Error al cargar los tickets.',
    ticket_status_open: 'Abierto',
    ticket_status_answered: 'Respondido',
    ticket_status_closed: 'Resuelto',
    ticket_date_recent: 'Reciente',
    ticket_modal_title: 'Abrir un Ticket de Soporte',
    ticket_modal_text: 'Tu duda o problema se enviará directamente a nuestro staff:',
    ticket_title_label: 'Título del Ticket',
    ticket_title_placeholder: 'Ej.: Problema con la quest de Subclase',
    ticket_category_label: 'Categoría',
    category_bug: 'Reportar un Error / Problema Técnico',
    category_donate: 'Duda sobre Donación / Velmora Coins',
    category_account: 'Problema con la Cuenta / Personaje',
    category_other: 'Otros Asuntos',
    ticket_message_label: 'Mensaje Detallado',
    ticket_message_placeholder: 'Describe con detalle lo que está pasando...',
    ticket_send: 'ENVIAR TICKET',
    ticket_created: '¡Ticket abierto con éxito! Ticket #{0}',
    ticket_create_failed: 'Error al abrir el ticket:\n{0}',
    messages_loading: 'Cargando mensajes...',
    author_player: 'Jugador',
    reply_placeholder: 'Escribe tu respuesta para el staff...',
    reply_label: 'Respuesta',
    reply_send: 'ENVIAR',
    reply_failed: 'No se pudo enviar la respuesta:\n{0}',
    reply_refused: 'Error al responder.',

    launcher_settings_title: 'Configuración del Launcher',
    language_heading: 'Idioma',
    language_text: 'Elige el idioma de la interfaz del Launcher:',
    maintenance_heading: 'Mantenimiento y Sesión',
    maintenance_text: 'Limpia la caché local si tienes problemas con el inicio de sesión automático.',
    clear_cache: '🗑️ Limpiar Caché y Desconectar',
  },
};

// ---------------------------------------------------------------------------
// Elements, looked up once
// ---------------------------------------------------------------------------

const byId = (id) => document.getElementById(id);

const el = {
  loading: byId('global-loading'),
  btnMinimize: byId('btn-minimize'),
  btnClose: byId('btn-close'),
  authScreen: byId('auth-screen'),
  launcherScreen: byId('launcher-screen'),
  loginForm: byId('login-form'),
  email: byId('email'),
  password: byId('password'),
  authAlert: byId('auth-alert'),
  loginSubmit: byId('btn-login-submit'),
  loggedInPanel: byId('logged-in-panel'),
  playerName: byId('player-name-header'),
  velmoraCoins: byId('header-velmora-coins'),
  quillCoins: byId('header-quill-coins'),
  btnToggleDropdown: byId('btn-toggle-dropdown'),
  dropdownMenu: byId('user-dropdown-menu'),
  btnUserSettings: byId('btn-user-settings'),
  btnLogout: byId('btn-logout'),
  btnTopHome: byId('btn-top-home'),
  btnTopDonate: byId('btn-top-donate'),
  btnTopSupport: byId('btn-top-support'),
  mainContent: document.querySelector('.main-content'),
  gameItems: Array.from(document.querySelectorAll('.game-item')),
  tabButtons: Array.from(document.querySelectorAll('.game-tab-btn')),
  tabContents: Array.from(document.querySelectorAll('.game-tab-content')),
  socialButtons: Array.from(document.querySelectorAll('.btn-social')),
  newsContainer: byId('news-container'),
  statusText: byId('patcher-status-text'),
  percentage: byId('patcher-percentage'),
  progressFill: byId('progress-bar-fill'),
  fileText: byId('current-file-text'),
  transferText: byId('transfer-text'),
  btnSettings: byId('btn-settings'),
  btnVerify: byId('btn-verify'),
  btnPlay: byId('btn-play'),
  settingsModal: byId('settings-modal'),
  gamePathInput: byId('game-path-input'),
  btnBrowseFolder: byId('btn-browse-folder'),
  btnCloseSettings: byId('btn-close-settings'),
  btnSaveSettings: byId('btn-save-settings'),
  donateAmount: byId('donate-amount'),
  donatePreview: byId('donate-coins-preview'),
  donateBadge: byId('donate-bonus-badge'),
  btnGenerateDonate: byId('btn-generate-donate'),
  donationModal: byId('modalDoacao'),
  ticketsList: document.querySelector('.tickets-list'),
  btnNewTicket: byId('btn-new-ticket'),
  ticketModal: byId('ticket-modal'),
  newTicketForm: byId('new-ticket-form'),
  ticketTitle: byId('ticket-title'),
  ticketCategory: byId('ticket-category'),
  ticketMessage: byId('ticket-message'),
  btnCloseTicketModal: byId('btn-close-ticket-modal'),
  chatModal: byId('ticket-chat-modal'),
  chatStatus: byId('chat-ticket-status'),
  chatTitle: byId('chat-ticket-title'),
  btnCloseChat: byId('btn-close-ticket-chat'),
  messagesBox: byId('ticket-messages-box'),
  replyForm: byId('ticket-reply-form'),
  activeTicketId: byId('active-ticket-id'),
  replyText: byId('reply-message-text'),
  userSettingsModal: byId('user-settings-modal'),
  btnCloseUserSettings: byId('btn-close-user-settings'),
  langCards: Array.from(document.querySelectorAll('.lang-btn-card')),
  btnClearCache: byId('btn-clear-cache'),
};

function on(element, eventName, handler) {
  if (element) element.addEventListener(eventName, handler);
}

function show(element) {
  if (element) element.classList.remove('hidden');
}

function hide(element) {
  if (element) element.classList.add('hidden');
}

function errorText(error) {
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return '';
  return String(error);
}

function showMessage(text) {
  window.alert(text);
}

// A short muted or red line used as the placeholder content of lists: a text
// of the table by its key, or none when the caller writes its own.
function noticeLine(key, color, extraStyle) {
  const line = document.createElement('div');
  if (key !== null) setText(line, key);
  line.style.fontSize = '13px';
  line.style.color = color;
  if (extraStyle) Object.assign(line.style, extraStyle);
  return line;
}

const MUTED_COLOR = 'var(--text-muted)';
const ERROR_COLOR = 'var(--error-red)';

// ---------------------------------------------------------------------------
// Web API client
// ---------------------------------------------------------------------------

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

function authHeaders(withJson) {
  const headers = { Authorization: 'Bearer ' + (sessionData.token || '') };
  if (withJson) headers['Content-Type'] = 'application/json';
  return headers;
}

function asObject(value) {
  return value && typeof value === 'object' ? value : {};
}

// Sends a request and reads its body as JSON before the status is looked at,
// so a body that is not JSON fails with the parser's description.
async function requestJsonFirst(path, init, fallbackError) {
  const response = await fetch(API_BASE_URL + path, init);
  const data = asObject(await response.json());
  if (!response.ok) {
    const reason = data.error !== undefined && data.error !== null ? String(data.error) : fallbackError(response);
    throw new ApiError(reason, response.status);
  }
  return data;
}

const api = {
  login(email, password) {
    return requestJsonFirst(
      '/auth/login',
      {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password }),
      },
      (response) => 'HTTP ' + response.status,
    );
  },

  // Resolves with { status } for a non-2xx reply (its body unread), or with
  // { status, data } on success; a transport failure or an unreadable success
  // rejects.
  async verify(token, withJson) {
    const headers = { Authorization: 'Bearer ' + (token || '') };
    if (withJson) headers['Content-Type'] = 'application/json';
    const response = await fetch(API_BASE_URL + '/auth/verify', { method: 'GET', headers });
    if (!response.ok) return { status: response.status, data: null };
    return { status: response.status, data: asObject(await response.json()) };
  },

  // Resolves with the news items to show (possibly empty); rejects when the
  // reply cannot be read or claims success without a news array.
  async news(gameId) {
    const response = await fetch(API_BASE_URL + '/api/news/' + gameId, { method: 'GET' });
    const data = asObject(await response.json());
    if (data.success !== true) return [];
    if (!Array.isArray(data.news)) throw new ApiError('news missing', response.status);
    return data.news;
  },

  webToken() {
    return requestJsonFirst(
      '/api/auth/launcher-web-token',
      { method: 'POST', headers: authHeaders(false) },
      () => t('donate_token_refused'),
    );
  },

  listTickets() {
    return requestJsonFirst(
      '/api/tickets',
      { method: 'GET', headers: authHeaders(true) },
      () => t('tickets_refused'),
    );
  },

  createTicket(title, category, message) {
    return requestJsonFirst(
      '/api/tickets',
      { method: 'POST', headers: authHeaders(true), body: JSON.stringify({ title, category, message }) },
      () => '',
    );
  },

  ticketDetail(ticketId) {
    return requestJsonFirst(
      '/api/tickets/' + encodeURIComponent(ticketId),
      { method: 'GET', headers: authHeaders(true) },
      () => '',
    );
  },

  async replyTicket(ticketId, message) {
    const response = await fetch(API_BASE_URL + '/api/tickets/' + encodeURIComponent(ticketId) + '/reply', {
      method: 'POST',
      headers: authHeaders(true),
      body: JSON.stringify({ message }),
    });
    if (!response.ok) throw new ApiError(t('reply_refused'), response.status);
  },
};

// ---------------------------------------------------------------------------
// Window controls, tabs, community links
// ---------------------------------------------------------------------------

function invokeCommand(command, args) {
  if (!velmora.core || typeof velmora.core.invoke !== 'function') {
    return Promise.reject('bridge unavailable');
  }
  return velmora.core.invoke(command, args);
}

on(el.btnClose, 'click', () => {
  invokeCommand('fechar_launcher').catch(() => {});
});
on(el.btnMinimize, 'click', () => {
  invokeCommand('minimizar_launcher').catch(() => {});
});

function switchTab(button) {
  for (const tabButton of el.tabButtons) tabButton.classList.remove('active');
  for (const content of el.tabContents) {
    content.classList.remove('active');
    content.classList.add('hidden');
  }
  button.classList.add('active');
  const target = button.dataset.tab ? byId(button.dataset.tab) : null;
  if (target) {
    target.classList.remove('hidden');
    target.classList.add('active');
  }
}

for (const tabButton of el.tabButtons) {
  on(tabButton, 'click', () => switchTab(tabButton));
}

function tabButtonFor(tabId) {
  return el.tabButtons.find((button) => button.dataset.tab === tabId) || null;
}

function openExternal(url) {
  const fallback = () => {
    window.open(url, '_blank');
  };
  if (!velmora.opener || typeof velmora.opener.openUrl !== 'function') {
    fallback();
    return Promise.resolve();
  }
  try {
    return Promise.resolve(velmora.opener.openUrl(url)).catch(fallback);
  } catch {
    fallback();
    return Promise.resolve();
  }
}

// The community addresses are compiled-in settings; the buttons carry them.
for (const button of el.socialButtons) {
  if (button.querySelector('.icon-site') && appConfig.siteUrl) button.dataset.url = appConfig.siteUrl;
  if (button.querySelector('.icon-discord') && appConfig.discordUrl) button.dataset.url = appConfig.discordUrl;
  on(button, 'click', () => {
    const url = button.dataset.url;
    if (url) openExternal(url);
  });
}

// ---------------------------------------------------------------------------
// Language
// ---------------------------------------------------------------------------


// Elements that show a text of the table carry its key in data-i18n (their
// arguments are kept aside); title, placeholder, alt and aria-label texts carry
// theirs in data-i18n-title and the like. Relabelling walks these marks, so a
// text the page wrote itself follows every change of language, and a text from
// the native core or the server (written without a mark) stays as it came.
const LANGUAGE_TAGS = { pt: 'pt-BR', en: 'en', es: 'es' };
const TEXT_ATTRIBUTES = ['title', 'placeholder', 'alt', 'aria-label'];
const textArguments = new WeakMap();

let currentTexts = TRANSLATIONS.pt;

// An argument { digits: n } is written with the language's digit grouping,
// one { bytes: n } as a size ("312 MB", "1,2 GB") with its decimal mark.
function formatText(template, args) {
  return template.replace(/\{(\d+)\}/g, (whole, index) => {
    if (index >= args.length) return whole;
    const arg = args[index];
    if (arg !== null && typeof arg === 'object' && 'digits' in arg) return groupDigits(arg.digits);
    if (arg !== null && typeof arg === 'object' && 'bytes' in arg) return byteSize(arg.bytes);
    return String(arg);
  });
}

function lookupText(key) {
  return key in currentTexts ? currentTexts[key] : TRANSLATIONS.pt[key];
}

/** The text of a key in the current language, for messages and requests. */
function t(key, ...args) {
  const value = lookupText(key);
  if (!Array.isArray(value)) return formatText(value ?? key, args);
  const texts = value.map((part) => (typeof part === 'string' ? part : part.lineBreak ? '\n' : part.bold));
  return formatText(texts.join(''), args);
}

/** A whole number with the current language's digit grouping. */
function groupDigits(value) {
  return String(value).replace(/\B(?=(\d{3})+(?!\d))/g, lookupText('digit_group'));
}

const SIZE_UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

/** A size in bytes in decimal units: one decimal below 10 ("1,2 GB"), none above ("312 MB"). */
function byteSize(bytes) {
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 999.95 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const text =
    unit > 0 && value < 9.95 ? value.toFixed(1).replace('.', lookupText('decimal_mark')) : String(Math.round(value));
  return text + ' ' + SIZE_UNITS[unit];
}

// Replaces the label that follows an element's icon, leaving the icon in place.
function setTrailingLabel(element, text) {
  let node = element.lastChild;
  while (node && node.nodeType === Node.TEXT_NODE && node.textContent.trim() === '') {
    node = node.previousSibling;
  }
  if (!node || node.nodeType !== Node.TEXT_NODE) {
    element.appendChild(document.createTextNode(text));
    return;
  }
  node.textContent = text;
}

function textParts(parts, args) {
  return parts.map((part) => {
    if (typeof part === 'string') return document.createTextNode(formatText(part, args));
    if (part.lineBreak) return document.createElement('br');
    const bold = document.createElement('b');
    bold.textContent = formatText(part.bold, args);
    if (part.highlight) Object.assign(bold.style, { color: '#4ade80', fontSize: '16px' });
    return bold;
  });
}

function renderText(element) {
  const value = lookupText(element.dataset.i18n);
  const args = textArguments.get(element) ?? [];
  if (Array.isArray(value)) element.replaceChildren(...textParts(value, args));
  else if (element.firstElementChild) setTrailingLabel(element, formatText(value, args));
  else element.textContent = formatText(value, args);
}

/** Shows a text of the table in the element, in the current language and in any later one. */
function setText(element, key, ...args) {
  if (!element) return;
  element.dataset.i18n = key;
  textArguments.set(element, args);
  renderText(element);
}

/** Shows a text that comes from elsewhere (native core, server) as it is. */
function setPlainText(element, text) {
  if (!element) return;
  delete element.dataset.i18n;
  textArguments.delete(element);
  element.textContent = text;
}

function relabel(lang) {
  currentTexts = TRANSLATIONS[lang] || TRANSLATIONS.pt;
  document.documentElement.lang = TRANSLATIONS[lang] ? LANGUAGE_TAGS[lang] : LANGUAGE_TAGS.pt;
  for (const element of document.querySelectorAll('[data-i18n]')) renderText(element);
  for (const attribute of TEXT_ATTRIBUTES) {
    const mark = 'data-i18n-' + attribute;
    for (const element of document.querySelectorAll('[' + mark + ']')) {
      element.setAttribute(attribute, t(element.getAttribute(mark)));
    }
  }
}

function aplicarIdioma(lang) {
  localStorage.setItem(LANGUAGE_KEY, lang);
  relabel(lang);
  for (const card of el.langCards) {
    card.classList.toggle('active', card.dataset.lang === lang);
  }
}

function storedLanguage() {
  return localStorage.getItem(LANGUAGE_KEY) || 'pt';
}

// ---------------------------------------------------------------------------
// News
// ---------------------------------------------------------------------------

function newsCard(item) {
  const card = document.createElement('div');
  card.className = 'news-card';
  Object.assign(card.style, {
    display: 'flex',
    flexDirection: 'column',
    gap: '10px',
    background: 'rgba(10, 10, 15, 0.7)',
    border: '1px solid rgba(255, 255, 255, 0.05)',
    borderRadius: '8px',
    padding: '20px',
    width: '420px',
    minHeight: '110px',
    cursor: 'pointer',
  });

  const topRow = document.createElement('div');
  Object.assign(topRow.style, { display: 'flex', justifyContent: 'space-between', alignItems: 'center' });
  const tag = document.createElement('span');
  tag.className = 'news-tag';
  tag.textContent = item.tag ?? '';
  Object.assign(tag.style, {
    fontSize: '11px',
    fontWeight: 'bold',
    padding: '4px 8px',
    background: 'rgba(0, 229, 255, 0.1)',
    color: '#00E5FF',
    borderRadius: '4px',
  });
  const date = document.createElement('span');
  date.className = 'news-date';
  date.textContent = item.date ?? '';
  Object.assign(date.style, { fontSize: '12px', color: '#888' });
  topRow.append(tag, date);

  const title = document.createElement('h4');
  title.className = 'news-title';
  title.textContent = item.title ?? '';
  Object.assign(title.style, { margin: '0', color: '#fff', fontSize: '16px' });

  const summary = document.createElement('p');
  summary.className = 'news-summary';
  summary.textContent = item.summary ?? '';
  Object.assign(summary.style, { margin: '0', color: '#aaa', fontSize: '13px', lineHeight: '1.5' });

  card.append(topRow, title, summary);
  return card;
}

// Only the latest load may write the news area: a reply for a game that is no
// longer selected arrives too late to matter.
let newsLoadSerial = 0;

async function loadGameNews(gameId) {
  const container = el.newsContainer;
  if (!container) return;
  const serial = ++newsLoadSerial;
  container.replaceChildren(noticeLine('news_loading', '#666'));
  let items;
  try {
    items = await api.news(gameId);
  } catch {
    if (serial === newsLoadSerial) container.replaceChildren();
    return;
  }
  if (serial !== newsLoadSerial) return;
  if (items.length === 0) {
    container.replaceChildren(noticeLine('news_none', '#666'));
    return;
  }
  container.replaceChildren(...items.map((item) => newsCard(asObject(item))));
}

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------

const sessionData = { token: null, user: null, l2Account: null, allGames: [] };

function resetSession() {
  sessionData.token = null;
  sessionData.user = null;
  sessionData.l2Account = null;
  sessionData.allGames = [];
}

function accountForGame(games, gameId) {
  return (Array.isArray(games) ? games : []).find((game) => game && game.game_id === gameId) || null;
}

let secureStoreId = null;

function storeApi() {
  if (!velmora.store) throw new Error('store unavailable');
  return velmora.store;
}

async function initSecureStore() {
  if (secureStoreId === null) secureStoreId = await storeApi().load(SESSION_STORE_FILE);
  return secureStoreId;
}

async function readSavedSession() {
  const rid = await initSecureStore();
  return storeApi().get(rid, SESSION_KEY);
}

async function saveSecureSession(token, user, games) {
  const rid = await initSecureStore();
  await storeApi().set(rid, SESSION_KEY, { token, user, games });
  await storeApi().save(rid);
  console.log(' >> [SESSÃO] Credenciais salvas com segurança no cofre.');
}

async function clearSecureSession() {
  const rid = await initSecureStore();
  await storeApi().delete(rid, SESSION_KEY);
  await storeApi().save(rid);
  console.log(' >> [SESSÃO] Cofre limpo com sucesso.');
}

function coinsText(value) {
  const amount = Number(value);
  return Number.isFinite(amount) && amount ? String(amount) : '0';
}

function setHeaderBalances(user) {
  const record = asObject(user);
  if (el.velmoraCoins) el.velmoraCoins.textContent = coinsText(record.velmora_coins);
  if (el.quillCoins) el.quillCoins.textContent = coinsText(record.quill_coins);
}

function showAlert(text, type = 'error') {
  if (!el.authAlert) return;
  el.authAlert.textContent = text;
  el.authAlert.className = 'alert-box ' + type;
  show(el.authAlert);
}

// name: the player's name, or null for the page's stand-in name.
function showSignedIn(name) {
  if (el.loggedInPanel) el.loggedInPanel.style.display = 'flex';
  if (name === null) setText(el.playerName, 'default_player_name');
  else setPlainText(el.playerName, name);
  setHeaderBalances(sessionData.user);
  loadGameNews(jogoAtual);
  hide(el.authScreen);
  show(el.launcherScreen);
}

function showSignedOut() {
  hide(el.dropdownMenu);
  if (el.loggedInPanel) el.loggedInPanel.style.display = 'none';
  hide(el.launcherScreen);
  show(el.authScreen);
}

let loginInFlight = false;

async function handleLoginSubmit(event) {
  event.preventDefault();
  if (loginInFlight) return;
  hide(el.authAlert);
  const email = (el.email ? el.email.value : '').trim();
  const password = el.password ? el.password.value : '';

  loginInFlight = true;
  if (el.loginSubmit) el.loginSubmit.disabled = true;
  try {
    const reply = await api.login(email, password);
    sessionData.token = reply.token;
    sessionData.user = reply.user;
    sessionData.allGames = Array.isArray(reply.games) ? reply.games : [];
    sessionData.l2Account = accountForGame(sessionData.allGames, jogoAtual);
    await saveSecureSession(reply.token, reply.user, reply.games);
    const displayName = asObject(reply.user).display_name;
    showSignedIn(displayName ? String(displayName) : email.split('@')[0]);
  } catch (error) {
    showAlert(errorText(error) || t('auth_failed'));
  } finally {
    loginInFlight = false;
    if (el.loginSubmit) el.loginSubmit.disabled = false;
  }
}

on(el.loginForm, 'submit', handleLoginSubmit);

async function attemptAutoLogin() {
  let saved;
  try {
    saved = await readSavedSession();
  } catch {
    saved = undefined;
  }
  if (!saved || typeof saved !== 'object' || !saved.token) {
    console.log(' >> [SESSÃO] Nenhuma sessão encontrada. Aguardando login manual.');
    return;
  }
  console.log(' >> [SESSÃO] Sessão encontrada no cofre. Entrando automaticamente...');

  const savedToken = saved.token;
  sessionData.token = savedToken;
  sessionData.user = saved.user;
  sessionData.allGames = Array.isArray(saved.games) ? saved.games : [];
  sessionData.l2Account = accountForGame(sessionData.allGames, jogoAtual);
  const displayName = asObject(saved.user).display_name;
  showSignedIn(displayName ? String(displayName) : null);

  let reply;
  try {
    reply = await api.verify(savedToken, true);
  } catch {
    console.log(' >> [SESSÃO] Servidor offline. Mantendo sessão local.');
    return;
  }
  if (reply.status === 401 || reply.status === 403) {
    console.warn(' >> [SESSÃO] Token expirado ou revogado. Deslogando...');
    await signOut();
    return;
  }
  if (!reply.data) return;

  sessionData.user = reply.data.user;
  sessionData.allGames = Array.isArray(reply.data.games) ? reply.data.games : [];
  setHeaderBalances(sessionData.user);
  try {
    await saveSecureSession(savedToken, reply.data.user, reply.data.games);
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
}

async function signOut() {
  stopBalancePoll(true);
  try {
    await clearSecureSession();
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
  resetSession();
  if (el.password) el.password.value = '';
  showSignedOut();
}

on(el.btnLogout, 'click', () => {
  signOut();
});

on(el.btnToggleDropdown, 'click', (event) => {
  event.stopPropagation();
  if (el.dropdownMenu) el.dropdownMenu.classList.toggle('hidden');
});

document.addEventListener('click', (event) => {
  if (!el.dropdownMenu) return;
  const target = event.target;
  if (el.dropdownMenu.contains(target)) return;
  if (el.btnToggleDropdown && el.btnToggleDropdown.contains(target)) return;
  hide(el.dropdownMenu);
});

// Launcher settings: language cards and the cache reset.
on(el.btnUserSettings, 'click', () => {
  hide(el.dropdownMenu);
  show(el.userSettingsModal);
});
on(el.btnCloseUserSettings, 'click', () => hide(el.userSettingsModal));
for (const card of el.langCards) {
  on(card, 'click', () => {
    if (card.dataset.lang) aplicarIdioma(card.dataset.lang);
  });
}
on(el.btnClearCache, 'click', async () => {
  hide(el.userSettingsModal);
  await signOut();
});

// ---------------------------------------------------------------------------
// Catalogue selection and install folders
// ---------------------------------------------------------------------------

function hasUserSetPath(gameId) {
  return localStorage.getItem(GAME_PATH_KEY_PREFIX + gameId) !== null;
}

function getSavedGamePath(gameId) {
  const stored = localStorage.getItem(GAME_PATH_KEY_PREFIX + gameId);
  if (stored) return stored;
  return DEFAULT_GAME_PATHS[gameId] || FALLBACK_GAME_PATH;
}

function setSavedGamePath(gameId, newPath) {
  localStorage.setItem(GAME_PATH_KEY_PREFIX + gameId, newPath);
  if (el.gamePathInput) el.gamePathInput.value = newPath;
}

function defaultGamePath(gameId) {
  return DEFAULT_GAME_PATHS[gameId] || FALLBACK_GAME_PATH;
}

function isPlayable(gameId) {
  return Boolean(GAMES_CONFIG[gameId] && GAMES_CONFIG[gameId].playable);
}

let verificationRunning = false;
let playStarting = false;

// One patch run at a time: verify stays off while a run is under way, and play
// also while a start is cooling down.
function refreshActionButtons() {
  const playable = isPlayable(jogoAtual);
  if (el.btnVerify) el.btnVerify.disabled = !playable || verificationRunning;
  if (el.btnPlay) el.btnPlay.disabled = !playable || verificationRunning || playStarting;
}

let selectionTimer = null;
// Set just before the selection's automatic verify clicks the button, and taken by that verify.
let quickCheckPending = false;

function openFolderPrompt(gameId) {
  if (el.gamePathInput) el.gamePathInput.value = defaultGamePath(gameId);
  show(el.settingsModal);
}

function selectGame(item) {
  const gameId = item.dataset.game;
  const entry = gameId ? GAMES_CONFIG[gameId] : undefined;
  if (!entry) return;

  jogoAtual = gameId;
  localStorage.setItem(LAST_GAME_KEY, gameId);
  if (sessionData.allGames.length > 0) {
    sessionData.l2Account = accountForGame(sessionData.allGames, gameId);
  }

  for (const other of el.gameItems) other.classList.remove('active');
  item.classList.add('active');

  if (el.mainContent) {
    el.mainContent.style.backgroundImage = BACKGROUND_SHADE + ', url("' + entry.bgImage + '")';
  }

  refreshActionButtons();

  const overviewButton = tabButtonFor('tab-overview');
  if (overviewButton) overviewButton.click();

  aplicarIdioma(storedLanguage());
  loadGameNews(gameId);

  clearTimeout(selectionTimer);
  selectionTimer = null;
  if (!entry.playable) return;
  if (!hasUserSetPath(gameId)) {
    selectionTimer = setTimeout(() => {
      selectionTimer = null;
      openFolderPrompt(gameId);
      setText(el.fileText, 'folder_first_run');
    }, PROMPT_DELAY_MS);
  } else {
    selectionTimer = setTimeout(() => {
      selectionTimer = null;
      if (el.btnVerify && !el.btnVerify.disabled) {
        // The start-up check: files unchanged since they were last found current are not read again.
        quickCheckPending = true;
        el.btnVerify.click();
      }
    }, AUTO_VERIFY_DELAY_MS);
  }
}

for (const item of el.gameItems) {
  on(item, 'click', () => selectGame(item));
}

document.addEventListener('DOMContentLoaded', () => {
  const lastGame = localStorage.getItem(LAST_GAME_KEY) || 'lineage2_h5';
  const item = el.gameItems.find((candidate) => candidate.dataset.game === lastGame) || el.gameItems[0];
  if (item) item.click();
});

// ---------------------------------------------------------------------------
// Patch and play
// ---------------------------------------------------------------------------

function showProgress(percent) {
  const text = percent + '%';
  if (el.progressFill) el.progressFill.style.width = text;
  if (el.percentage) el.percentage.textContent = text;
}

// The byte figures of the download pass, under the progress display, while files arrive.
function showTransfer(payload) {
  const figures = [payload.bytes_done, payload.bytes_to_fetch, payload.bytes_per_second];
  if (!el.transferText || !figures.every((value) => Number.isFinite(value) && value >= 0)) return;
  setText(el.transferText, 'transfer_figures', ...figures.map((bytes) => ({ bytes })));
  el.transferText.hidden = false;
}

function hideTransfer() {
  if (!el.transferText) return;
  el.transferText.hidden = true;
  setPlainText(el.transferText, '');
}

// Listens to the run's events; resolves with the function that ends the listening.
// Both listeners are registered at once, so the command starts no later than
// with one.
async function listenToProgress() {
  if (!velmora.event || typeof velmora.event.listen !== 'function') throw new Error('event bridge unavailable');
  const [progress, transfer] = await Promise.allSettled([
    velmora.event.listen('patcher-progress', (message) => {
      const payload = asObject(message && message.payload);
      showProgress(payload.percentage);
      setPlainText(el.statusText, payload.status_text ?? '');
      setPlainText(el.fileText, payload.file_text ?? '');
    }),
    velmora.event.listen('patcher-transfer', (message) => {
      showTransfer(asObject(message && message.payload));
    }),
  ]);
  // Without byte figures the run is shown as before; without progress it cannot be shown.
  const stopTransfer = () => {
    if (transfer.status !== 'fulfilled' || typeof transfer.value !== 'function') return;
    try {
      transfer.value();
    } catch {
      // The listener is gone already.
    }
  };
  if (progress.status === 'rejected') {
    stopTransfer();
    throw progress.reason;
  }
  return () => {
    stopTransfer();
    if (typeof progress.value === 'function') progress.value();
  };
}

async function runVerification() {
  const quickCheck = quickCheckPending;
  quickCheckPending = false;
  const gameId = jogoAtual;
  if (!hasUserSetPath(gameId)) {
    openFolderPrompt(gameId);
    setText(el.fileText, 'folder_needed');
    return;
  }
  if (verificationRunning) return;

  verificationRunning = true;
  refreshActionButtons();
  setText(el.statusText, 'verify_running');
  showProgress(0);
  hideTransfer();

  let unlisten = null;
  try {
    unlisten = await listenToProgress();
    const result = await invokeCommand('verificar_e_atualizar_jogo', {
      gameDir: getSavedGamePath(gameId),
      gameId,
      ...(quickCheck ? { quickCheck: true } : {}),
    });
    console.log(' >> [PATCHER] ' + result);
  } catch (error) {
    setText(el.statusText, 'verify_failed');
    setPlainText(el.fileText, errorText(error));
  } finally {
    verificationRunning = false;
    refreshActionButtons();
    hideTransfer();
    if (typeof unlisten === 'function') {
      try {
        unlisten();
      } catch {
        // The listener is gone already; nothing more to end.
      }
    }
  }
}

on(el.btnVerify, 'click', () => {
  runVerification();
});

function playLabel() {
  return el.btnPlay ? el.btnPlay.querySelector('span') : null;
}

async function startGame() {
  const gameId = jogoAtual;
  if (!hasUserSetPath(gameId)) {
    openFolderPrompt(gameId);
    return;
  }
  const account = sessionData.l2Account;
  if (!account) {
    showMessage(t('play_no_account'));
    return;
  }

  const label = playLabel();
  const idleKey = label ? label.dataset.i18n : undefined;
  playStarting = true;
  refreshActionButtons();
  setText(label, 'play_opening');

  try {
    await invokeCommand('minimizar_launcher');
    const result = await invokeCommand('executar_jogo', {
      gameDir: getSavedGamePath(gameId),
      l2Login: account.game_account_name,
      l2Token: account.game_raw_token,
    });
    console.log(' >> [L2] ' + result);
  } catch (error) {
    showMessage(t('play_failed', errorText(error)));
  }

  setTimeout(() => {
    if (idleKey) setText(label, idleKey);
    playStarting = false;
    refreshActionButtons();
  }, PLAY_COOLDOWN_MS);
}

on(el.btnPlay, 'click', () => {
  startGame();
});

on(el.btnSettings, 'click', () => {
  if (el.gamePathInput) el.gamePathInput.value = getSavedGamePath(jogoAtual);
  show(el.settingsModal);
});

on(el.btnCloseSettings, 'click', () => hide(el.settingsModal));

on(el.btnBrowseFolder, 'click', async () => {
  try {
    if (!velmora.dialog || typeof velmora.dialog.open !== 'function') throw new Error('dialog unavailable');
    const chosen = await velmora.dialog.open({
      directory: true,
      multiple: false,
      defaultPath: getSavedGamePath(jogoAtual),
      title: t('folder_dialog_title'),
    });
    if (typeof chosen === 'string' && chosen && el.gamePathInput) el.gamePathInput.value = chosen;
  } catch (error) {
    showMessage(t('folder_dialog_failed', errorText(error)));
  }
});

on(el.btnSaveSettings, 'click', () => {
  const folder = el.gamePathInput ? el.gamePathInput.value : '';
  setSavedGamePath(jogoAtual, folder);
  hide(el.settingsModal);
  setText(el.fileText, 'folder_active', folder);
  if (el.btnVerify && !el.btnVerify.disabled) el.btnVerify.click();
});

// ---------------------------------------------------------------------------
// Donations
// ---------------------------------------------------------------------------

const COINS_PER_REAL = 100;

function bonusPercentFor(amount) {
  if (amount >= 200) return 30;
  if (amount >= 100) return 20;
  if (amount >= 50) return 10;
  return 0;
}

function readDonationAmount() {
  return el.donateAmount ? Number(el.donateAmount.value === '' ? NaN : el.donateAmount.value) : NaN;
}

function updateDonatePreview() {
  let amount = readDonationAmount();
  if (Number.isNaN(amount) || amount < 1) amount = 1;
  const baseCoins = Math.floor(amount * COINS_PER_REAL);
  const percent = bonusPercentFor(amount);
  const bonusCoins = Math.floor((baseCoins * percent) / 100);
  setText(el.donatePreview, 'donate_coins', { digits: baseCoins + bonusCoins });
  if (el.donateBadge) {
    if (percent > 0) {
      setText(el.donateBadge, 'donate_bonus', percent);
      el.donateBadge.style.display = 'inline-block';
    } else {
      el.donateBadge.style.display = 'none';
    }
  }
}

on(el.donateAmount, 'input', updateDonatePreview);
updateDonatePreview();

let balancePoll = null;
function restoreDonateButton() {
  if (!el.btnGenerateDonate) return;
  setText(el.btnGenerateDonate, 'donate_go');
  el.btnGenerateDonate.disabled = false;
}

function stopBalancePoll(restoreButton) {
  if (!balancePoll) return;
  clearInterval(balancePoll.timer);
  balancePoll = null;
  if (restoreButton) restoreDonateButton();
}

function showDonationSuccess(balance) {
  const modal = el.donationModal;
  if (!modal) return;
  const paragraph = modal.querySelector('p');
  setText(modal.querySelector('p'), 'donation_credited_text', String(balance));
  modal.style.display = 'flex';
}

function closeDonationModal() {
  if (el.donationModal) el.donationModal.style.display = 'none';
}

async function checkBalance(poll) {
  let reply;
  try {
    reply = await api.verify(sessionData.token, false);
  } catch {
    return;
  }
  // A reply that lands after the poll ended (credit found, ran out, sign-out) is dropped.
  if (balancePoll !== poll || !reply.data) return;
  const user = asObject(reply.data.user);
  const balance = Number(user.velmora_coins);
  if (!(balance > poll.balanceBefore)) return;

  stopBalancePoll(false);
  if (el.velmoraCoins) el.velmoraCoins.textContent = coinsText(balance);
  if (sessionData.user && typeof sessionData.user === 'object') sessionData.user.velmora_coins = balance;
  try {
    await saveSecureSession(sessionData.token, reply.data.user, reply.data.games);
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
  restoreDonateButton();
  showDonationSuccess(balance);
}

function startBalancePoll() {
  stopBalancePoll(false);
  const poll = {
    balanceBefore: Number(asObject(sessionData.user).velmora_coins) || 0,
    checks: 0,
    timer: null,
  };
  poll.timer = setInterval(() => {
    poll.checks += 1;
    if (poll.checks > BALANCE_POLL_MAX_CHECKS) {
      stopBalancePoll(true);
      return;
    }
    checkBalance(poll);
  }, BALANCE_POLL_INTERVAL_MS);
  balancePoll = poll;
}

function checkoutAddress(webToken, amount) {
  return (
    PORTAL_URL +
    '/Painel/autologin_launcher.php?token=' +
    encodeURIComponent(webToken) +
    '&valor=' +
    encodeURIComponent(String(amount))
  );
}

async function startDonation() {
  if (!sessionData.token) {
    showMessage(t('donate_signed_out'));
    return;
  }
  const amount = readDonationAmount();
  if (Number.isNaN(amount) || amount < 1) {
    showMessage(t('donate_invalid_amount'));
    return;
  }
  const button = el.btnGenerateDonate;
  setText(button, 'donate_opening');
  button.disabled = true;

  try {
    const reply = await api.webToken();
    await openExternal(checkoutAddress(reply.web_token ?? '', amount));
  } catch (error) {
    showMessage(t('donate_connect_failed', errorText(error)));
    restoreDonateButton();
    return;
  }
  setText(button, 'donate_waiting');
  startBalancePoll();
}

on(el.btnGenerateDonate, 'click', () => {
  startDonation();
});

if (el.donationModal) {
  const continueButton = el.donationModal.querySelector('.btn-fechar-modal');
  on(continueButton, 'click', closeDonationModal);
  on(el.donationModal, 'click', (event) => {
    if (event.target === el.donationModal) closeDonationModal();
  });
}

// ---------------------------------------------------------------------------
// Support tickets
// ---------------------------------------------------------------------------

function ticketStatus(status) {
  if (status === 'closed') return { cls: 'closed', label: 'ticket_status_closed' };
  if (status === 'answered') return { cls: 'open', label: 'ticket_status_answered' };
  return { cls: 'open', label: 'ticket_status_open' };
}

function ticketRow(ticket) {
  const row = document.createElement('div');
  row.className = 'ticket-row';
  row.setAttribute('data-id', String(ticket.id ?? ''));

  const status = ticketStatus(ticket.status);
  const badge = document.createElement('span');
  badge.className = 'ticket-status ' + status.cls;
  setText(badge, status.label);

  const title = document.createElement('span');
  title.className = 'ticket-title';
  title.textContent = ticket.title ?? '';

  const date = document.createElement('span');
  date.className = 'ticket-date';
  if (ticket.date_formatted) date.textContent = String(ticket.date_formatted);
  else setText(date, 'ticket_date_recent');

  row.append(badge, title, date);
  return row;
}

async function carregarTickets() {
  const list = el.ticketsList;
  if (!sessionData.token || !list) return;
  list.replaceChildren(noticeLine('tickets_loading', MUTED_COLOR));
  let reply;
  try {
    reply = await api.listTickets();
  } catch {
    list.replaceChildren(noticeLine('tickets_failed', ERROR_COLOR));
    return;
  }
  const tickets = Array.isArray(reply.tickets) ? reply.tickets : [];
  if (tickets.length === 0) {
    list.replaceChildren(noticeLine('tickets_none', MUTED_COLOR, { textAlign: 'center', padding: '20px' }));
    return;
  }
  list.replaceChildren(...tickets.map((ticket) => ticketRow(asObject(ticket))));
}

function isStaffMessage(message) {
  const level = Number(message.access_level) || 0;
  return message.sender_type === 'staff' || level >= 1;
}

function authorTag(message) {
  const level = Number(message.access_level) || 0;
  const name = message.author_name ?? '';
  if (level >= 100) return '👑 [GM] ' + name;
  if (level >= 1) return '🛡️ [MOD] ' + name;
  return name ? String(name) : null;
}

function chatBubble(message) {
  const staff = isStaffMessage(message);
  const bubble = document.createElement('div');
  bubble.className = 'chat-bubble ' + (staff ? 'staff' : 'player');

  const meta = document.createElement('div');
  meta.className = 'bubble-meta ' + (staff ? 'staff-meta' : 'player-meta');
  const author = document.createElement('span');
  const tag = authorTag(message);
  if (tag === null) setText(author, 'author_player');
  else author.textContent = tag;
  const time = document.createElement('span');
  time.textContent = message.time ?? '';
  meta.append(author, time);

  const text = document.createElement('div');
  text.className = 'bubble-text';
  text.style.whiteSpace = 'pre-wrap';
  text.textContent = message.message ?? '';

  bubble.append(meta, text);
  return bubble;
}

async function abrirChatTicket(ticketId) {
  if (!sessionData.token || !el.chatModal) return;
  show(el.chatModal);
  const box = el.messagesBox;
  if (box) box.replaceChildren(noticeLine('messages_loading', MUTED_COLOR));

  let reply;
  try {
    reply = await api.ticketDetail(ticketId);
  } catch (error) {
    // Forget the earlier ticket so an answer typed now cannot reach it.
    if (el.activeTicketId) el.activeTicketId.value = '';
    if (box) {
      const line = noticeLine(null, ERROR_COLOR);
      line.textContent = errorText(error);
      box.replaceChildren(line);
    }
    return;
  }

  const ticket = asObject(reply.ticket);
  const status = ticketStatus(ticket.status);
  setPlainText(el.chatTitle, '[#' + (ticket.id ?? '') + '] ' + (ticket.title ?? ''));
  if (el.activeTicketId) el.activeTicketId.value = String(ticket.id ?? '');
  if (el.chatStatus) {
    el.chatStatus.className = 'ticket-status ' + status.cls;
    setText(el.chatStatus, status.label);
  }
  if (box) {
    const messages = Array.isArray(reply.messages) ? reply.messages : [];
    box.replaceChildren(...messages.map((message) => chatBubble(asObject(message))));
    box.scrollTop = box.scrollHeight;
  }
}

const ticketsTabButton = tabButtonFor('tab-tickets');
on(ticketsTabButton, 'click', () => {
  carregarTickets();
});

on(el.ticketsList, 'click', (event) => {
  const row = event.target instanceof Element ? event.target.closest('.ticket-row') : null;
  if (!row) return;
  const ticketId = row.getAttribute('data-id');
  if (ticketId) abrirChatTicket(ticketId);
});

on(el.btnNewTicket, 'click', () => show(el.ticketModal));
on(el.btnCloseTicketModal, 'click', () => hide(el.ticketModal));
on(el.btnCloseChat, 'click', () => hide(el.chatModal));

on(el.newTicketForm, 'submit', async (event) => {
  event.preventDefault();
  const title = (el.ticketTitle ? el.ticketTitle.value : '').trim();
  const message = (el.ticketMessage ? el.ticketMessage.value : '').trim();
  const category = el.ticketCategory ? el.ticketCategory.value : '';
  let reply;
  try {
    reply = await api.createTicket(title, category, message);
  } catch (error) {
    showMessage(t('ticket_create_failed', errorText(error)));
    return;
  }
  showMessage(t('ticket_created', reply.ticket_id ?? ''));
  el.newTicketForm.reset();
  hide(el.ticketModal);
  carregarTickets();
});

on(el.replyForm, 'submit', async (event) => {
  event.preventDefault();
  const ticketId = el.activeTicketId ? el.activeTicketId.value : '';
  const message = (el.replyText ? el.replyText.value : '').trim();
  if (!ticketId || !message) return;
  try {
    await api.replyTicket(ticketId, message);
  } catch (error) {
    showMessage(t('reply_failed', errorText(error)));
    return;
  }
  if (el.replyText) el.replyText.value = '';
  await abrirChatTicket(ticketId);
  carregarTickets();
});

// ---------------------------------------------------------------------------
// Modals: Escape closes the one that is open
// ---------------------------------------------------------------------------

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  if (el.donationModal && el.donationModal.style.display && el.donationModal.style.display !== 'none') {
    closeDonationModal();
    return;
  }
  for (const modal of [el.chatModal, el.ticketModal, el.settingsModal, el.userSettingsModal]) {
    if (modal && !modal.classList.contains('hidden')) hide(modal);
  }
});

// ---------------------------------------------------------------------------
// Start sequence
// ---------------------------------------------------------------------------

// Resolves true when an update was installed: the launcher is ending then.
async function checarAtualizacaoLauncher() {
  try {
    if (!velmora.updater || typeof velmora.updater.check !== 'function') throw new Error('updater unavailable');
    const update = await velmora.updater.check();
    if (!update) return false;
    console.log(' >> [UPDATER] Nova versão ' + (update.version ?? '') + ' encontrada. Instalando...');
    await update.downloadAndInstall();
    return true;
  } catch {
    console.log(' >> [UPDATER] Modo DEV ou servidor offline.');
    return false;
  }
}

function fadeOutLoading() {
  const overlay = el.loading;
  if (!overlay) return;
  overlay.style.opacity = '0';
  setTimeout(() => overlay.remove(), OVERLAY_FADE_MS);
}

async function startLauncher() {
  aplicarIdioma(storedLanguage());
  try {
    await initSecureStore();
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
  if (await checarAtualizacaoLauncher()) return;
  try {
    await attemptAutoLogin();
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
  fadeOutLoading();
}

window.addEventListener('DOMContentLoaded', () => {
  startLauncher();
});

// Labels in the stored language from the first frame on, the loading overlay's
// included; the start sequence applies and stores the language proper.
relabel(storedLanguage());
