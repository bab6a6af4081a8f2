import { createRouter, createWebHashHistory } from 'vue-router'

// Hash routes: the server's static fallback answers "/" only, so deep links live after "#".
const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', name: 'login', component: () => import('./views/Login.vue') },
    {
      path: '/',
      component: () => import('./views/Layout.vue'),
      children: [
        { path: '', name: 'home', component: () => import('./views/Home.vue') },
        { path: 'account', name: 'account', component: () => import('./views/Account.vue') },
        { path: ':pathMatch(.*)*', name: 'page', component: () => import('./views/PageHost.vue') },
      ],
    },
  ],
})

router.beforeEach(async (to) => {
  const { session } = await import('./session')
  if (to.name !== 'login' && !session.token) return { name: 'login', query: { to: to.fullPath } }
  return true
})

export default router
