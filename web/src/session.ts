// The signed-in state of this tab: the token (kept in sessionStorage, so it ends with the
// tab), the current user and their menu tree.
import { reactive } from 'vue'
import router from './router'

export interface MenuNode {
  id: string
  code: string
  name: string
  type: string
  path: string
  properties: string
  sequence: number
  children: MenuNode[] | null
}

interface Token {
  access_token: string
  token_type: string
  expires_at: number
}

const KEY = 'quendo.console.token'

export const session = reactive({
  token: '',
  expiresAt: 0,
  user: null as null | Record<string, any>,
  menus: [] as MenuNode[],
})

let refreshTimer: number | undefined

function load() {
  try {
    const saved = JSON.parse(sessionStorage.getItem(KEY) ?? 'null') as Token | null
    if (saved?.access_token && saved.expires_at * 1000 > Date.now()) {
      session.token = saved.access_token
      session.expiresAt = saved.expires_at
    }
  } catch {
    sessionStorage.removeItem(KEY)
  }
}
load()

export function keepToken(tok: Token) {
  session.token = tok.access_token
  session.expiresAt = tok.expires_at
  sessionStorage.setItem(KEY, JSON.stringify(tok))
  scheduleRefresh()
}

// A token is renewed a minute before it ends (or at 90 % of a short lifetime), so staff
// are not thrown out in the middle of a form.
export function scheduleRefresh() {
  window.clearTimeout(refreshTimer)
  if (!session.token || !session.expiresAt) return
  const left = session.expiresAt * 1000 - Date.now()
  const lead = Math.min(60_000, left * 0.1)
  const wait = Math.max(1000, left - lead)
  // Timers longer than 2^31 ms fire at once.
  if (wait > 2 ** 31 - 1) return
  refreshTimer = window.setTimeout(async () => {
    const { call } = await import('./api')
    try {
      const { data } = await call<Token>('POST', '/api/v1/current/refresh-token', { quiet: true })
      keepToken(data)
    } catch {
      // The root account cannot renew; its token runs out and the next call signs out.
    }
  }, wait)
}

export function clearSession() {
  window.clearTimeout(refreshTimer)
  session.token = ''
  session.expiresAt = 0
  session.user = null
  session.menus = []
  sessionStorage.removeItem(KEY)
}

export function signedOut() {
  clearSession()
  const here = router.currentRoute.value
  if (here.name !== 'login') router.replace({ name: 'login', query: { to: here.fullPath } })
}

// Leaf pages of the menu tree (pages without page children), in tree order.
export function leafPages(nodes: MenuNode[] = session.menus): MenuNode[] {
  const out: MenuNode[] = []
  for (const n of nodes) {
    if (n.type !== 'page') continue
    const kids = (n.children ?? []).filter((c) => c.type === 'page')
    if (kids.length) out.push(...leafPages(kids))
    else out.push(n)
  }
  return out
}

export function pageByPath(path: string): MenuNode | undefined {
  return leafPages().find((p) => p.path === path)
}

// The button codes a page holds for this user ("view", "add", "edit", "delete", ...).
export function buttonsOf(page: MenuNode): Set<string> {
  return new Set((page.children ?? []).filter((c) => c.type === 'button').map((c) => c.code))
}
