import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import 'element-plus/theme-chalk/el-message.css'
import 'element-plus/theme-chalk/el-message-box.css'
import './style.css'
import App from './App.vue'
import router from './router'
import { i18n, setLang } from './i18n'
import { ApiError } from './api'

setLang(i18n.global.locale.value as 'zh' | 'en')
const app = createApp(App)
// A refused or failed call has already been shown where it happened; anything else is a
// fault of the console and goes to the browser's log.
app.config.errorHandler = (err) => {
  if (!(err instanceof ApiError)) console.error(err)
}
window.addEventListener('unhandledrejection', (e) => {
  if (e.reason instanceof ApiError) e.preventDefault()
})
app.use(router).use(i18n).mount('#app')
